/*
 * Turns a JSON object into a urlencoded form, posts it to the address in the request body and
 * hands the answer back as JSON. The route handler reads the body and passes url and params to
 * post_form, which builds the form with form_body and gathers the answer piece by piece under a
 * size limit. Failures split in two: params that are no object, or no response head, give an
 * AuthError that the handler turns into a 500, while anything unreadable after a head becomes the
 * fallback object with its status.
 */
#include "handlers/keycloak_proxy.hpp"

#include <fmt/format.h>

#include "common/utf8.hpp"
#include "handlers/runtime.hpp"
#include "http_client/http_client.hpp"
#include "json/json.hpp"

namespace kestrin::handlers::keycloak_proxy {
namespace {

void append_encoded(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : text) {
    // The cast keeps bytes above 0x7F positive; a signed char would give a negative index into
    // kHex. For 0xC3, c >> 4 is 12 and c & 15 is 3, so the byte is written as %C3.
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
        c == '-' || c == '.' || c == '_') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

// The answer that is no JSON value. One that came through a proxy also says what it was and names
// the proxy ("detail"), since a sign-in that fails there is the proxy's doing as often as not.
nlohmann::json fallback(const http_client::HttpResponseHead& head, std::string_view body) {
  nlohmann::json v;
  v["error"] = "Failed to parse response";
  v["status_code"] = head.status;
  if (head.proxy) {
    std::string detail = http_client::error_answer_text(head, utf8::repair(body), "");
    if (!detail.empty()) v["detail"] = std::move(detail);
  }
  return v;
}

}  // namespace

std::string form_body(const nlohmann::json& params) {
  std::string out;
  if (!params.is_object()) return out;
  for (auto it = params.begin(); it != params.end(); ++it) {
    if (!it->is_string()) continue;
    // Tests the output instead of a counter, so a skipped member leaves no stray separator:
    // {"a":"1","b":2,"c":"x y"} gives a=1&c=x+y.
    if (!out.empty()) out += '&';
    append_encoded(out, it.key());
    out += '=';
    append_encoded(out, it->get_ref<const std::string&>());
  }
  return out;
}

std::expected<nlohmann::json, auth::AuthError> post_form(std::string_view url,
                                                         const nlohmann::json& params,
                                                         const ProxySettings& settings,
                                                         std::stop_token st) {
  // A client of its own for each call: nothing is shared with other outbound calls.
  http_client::HttpClientSettings client_settings;
  client_settings.overall_timeout = settings.timeout;
  client_settings.max_redirects = settings.max_redirects;
  http_client::HttpClient client(client_settings);

  if (!params.is_object()) {
    return std::unexpected(auth::AuthError::serialization("Params must be an object"));
  }
  const std::string body = form_body(params);
  const http_client::HttpHeaders headers = {{"Content-Type", "application/x-www-form-urlencoded"}};

  http_client::HttpResponseHead answered;
  std::string answer;
  bool too_long = false;
  auto sent = client.post(
      url, headers, body, st, [&](const http_client::HttpResponseHead& head) { answered = head; },
      [&](std::string_view bytes) {
        // Checked before the append, so the buffer never grows past the limit; an answer of
        // exactly max_answer_bytes still passes.
        if (answer.size() + bytes.size() > settings.max_answer_bytes) {
          too_long = true;
          return false;
        }
        answer.append(bytes);
        return true;
      });
  if (!sent && !sent.error().head_received) {
    return std::unexpected(
        auth::AuthError::network(fmt::format("Request failed: {}", sent.error().display())));
  }
  // An answer cut off or refused for its length still has a head, so its status reaches the caller
  // through the fallback.
  if (!sent || too_long || !utf8::is_valid(answer)) return fallback(answered, answer);
  json::ReadOptions options;
  // Repeated member names are accepted at every place, so they do not turn an otherwise readable
  // answer into the fallback.
  options.allow_duplicate_key = [](std::string_view, std::string_view) { return true; };
  auto value = json::parse_strict(answer, options);
  if (!value) return fallback(answered, answer);
  return std::move(*value);
}

Response keycloak_proxy(Request& request, const handlers::ServerStatePtr&) {
  auto body = json_body<KeycloakProxyRequest>(request);
  if (!body) return std::move(body.error());
  // The exchange ends early when the backend stops.
  auto rt = runtime();
  auto data = post_form(body->url, body->params, {}, rt ? rt->stop : std::stop_token{});
  if (!data) return Response::error(500, data.error().display());
  nlohmann::ordered_json reply;
  reply["data"] = nlohmann::ordered_json(*data);
  return Response::json(200, reply);
}

}  // namespace kestrin::handlers::keycloak_proxy
