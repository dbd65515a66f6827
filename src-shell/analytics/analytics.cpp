/*
 * Turns one usage event into a JSON body, posts it and logs what came of it. Settings come from
 * the environment, event_body builds the text, and send_amplitude_event blocks until the request
 * ends. It returns nothing, so a caller cannot tell a delivered event from a lost one.
 */
#include "analytics/analytics.hpp"

#include <nlohmann/json.hpp>
#include <optional>

#include "common/logging.hpp"
#include "http_client/http_client.hpp"
#include "http_client/status_text.hpp"
#include "json/json.hpp"

namespace vexora_studio::analytics {

namespace http = kestrin::http_client;
namespace log = kestrin::log;

AnalyticsSettings analytics_settings_from_environment(const kestrin::platform::Environment& env) {
  AnalyticsSettings s;
  s.api_key = env.get("VEXORA_STUDIO_ANALYTICS_API_KEY").value_or("");
  // An endpoint that is set but empty counts as unset, so the default address stays in place.
  if (auto endpoint = env.get("VEXORA_STUDIO_ANALYTICS_ENDPOINT"); endpoint && !endpoint->empty()) {
    s.endpoint = *endpoint;
  }
  return s;
}

std::string event_body(std::string_view api_key, const AnalyticsEvent& event) {
  // ordered_json keeps members in insertion order, where plain nlohmann::json would sort them by
  // key; the order of these assignments is therefore the order in the body.
  nlohmann::ordered_json properties = nlohmann::ordered_json::object();
  properties["payload"] = event.payload;
  properties["session_id"] = event.session_id;
  properties["device_id_failed"] = event.device_id_failed;
  properties["app_version"] = event.app_version;
  nlohmann::ordered_json one = nlohmann::ordered_json::object();
  one["device_id"] = event.device_id;
  one["event_type"] = event.event_type;
  one["event_properties"] = std::move(properties);
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["api_key"] = std::string(api_key);
  body["events"] = nlohmann::ordered_json::array({std::move(one)});
  return kestrin::json::dump_ordered(body);
}

void send_amplitude_event(const AnalyticsSettings& settings, const AnalyticsEvent& event,
                          std::stop_token stop) {
  http::HttpClient client(http::HttpClientSettings{
      .connect_timeout = std::nullopt, .overall_timeout = settings.timeout, .max_redirects = 0});
  const std::string body = event_body(settings.api_key, event);
  // Stays empty until a response head arrives, which is how the code below tells no answer at all
  // from an answer with a bad status.
  std::optional<uint16_t> status;
  std::string answer;
  // The body callback dereferences status, so it depends on the head callback having run first.
  auto sent = client.send(
      http::HttpRequest{.method = "POST",
                        .url = settings.endpoint,
                        .headers = {{"Content-Type", "application/json"}, {"Accept", "*/*"}},
                        .body = body,
                        .timeout = std::nullopt},
      stop, [&](const http::HttpResponseHead& head) { status = head.status; },
      [&](std::string_view piece) {
        // A success's body is not read.
        if (*status >= 200 && *status <= 299) return false;
        answer.append(piece);
        return true;
      });
  // Without a head, sent may still hold no error, hence the fixed text for that case.
  if (!status) {
    log::debug(kLogTarget, "Error sending Amplitude event `{}`: {}", event.event_type,
               sent ? std::string("no answer") : sent.error().display());
    return;
  }
  // The status is tested before sent because the body callback returns false on a success, and the
  // outcome of a read cut short that way must not be logged as a failure.
  if (*status >= 200 && *status <= 299) {
    log::debug(kLogTarget, "Amplitude event `{}` sent successfully", event.event_type);
    return;
  }
  // The head arrived but reading the body failed, so the log gets the status and the read error;
  // part of the body may be in answer and is left out.
  if (!sent) {
    log::debug(kLogTarget,
               "Amplitude event `{}` failed with status: {} - Could not read response body: {}",
               event.event_type, http::status_text(*status), sent.error().display());
    return;
  }
  log::debug(kLogTarget, "Amplitude event `{}` failed with status: {} - Response body: {}",
             event.event_type, http::status_text(*status), answer);
}

}  // namespace vexora_studio::analytics
