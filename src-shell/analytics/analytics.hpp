// Product-usage events sent to the analytics service's HTTP API, one request per event and
// nothing retried or kept: the outcome of a send only reaches the log, at debug level with the
// target "vexora_studio_lib::amplitude". The API key and the service's address are installation
// settings; without a key nothing is sent.
//
// Thread-safety: pure functions and one-shot sends, safe from any thread.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/process.hpp"

namespace vexora_studio::analytics {

inline constexpr std::string_view kLogTarget = "vexora_studio_lib::amplitude";
inline constexpr std::string_view kDefaultEndpoint = "https://api2.amplitude.com/2/httpapi";

struct AnalyticsSettings {
  // Empty: events are logged and never sent.
  std::string api_key;
  std::string endpoint = std::string(kDefaultEndpoint);
  std::chrono::milliseconds timeout{5'000};
};

// VEXORA_STUDIO_ANALYTICS_API_KEY and VEXORA_STUDIO_ANALYTICS_ENDPOINT.
AnalyticsSettings analytics_settings_from_environment(const kestrin::platform::Environment& env);

struct AnalyticsEvent {
  std::string event_type;
  std::string payload;
  std::string device_id;
  std::string session_id;
  bool device_id_failed = true;
  std::string app_version;
};

// The request body: {"api_key":…,"events":[{"device_id":…,"event_type":…,"event_properties":
// {"payload":…,"session_id":…,"device_id_failed":…,"app_version":…}}]}, members in that order.
std::string event_body(std::string_view api_key, const AnalyticsEvent& event);

// One POST of the event, bounded by the settings' time-out; logs its outcome.
void send_amplitude_event(const AnalyticsSettings& settings, const AnalyticsEvent& event,
                          std::stop_token stop);

}  // namespace vexora_studio::analytics
