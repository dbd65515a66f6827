// The identity-provider form proxy, POST /auth/keycloak-proxy: posts the string members of
// "params" as an application/x-www-form-urlencoded form to the caller's "url" and answers
// {"data": the server's JSON answer, whatever its status} or, for an answer that is not JSON,
// {"data": {"error": "Failed to parse response", "status_code": N}}, with "detail" when the answer
// came through a proxy: an error page told by its status and title, and the proxy named, as
// http_client::error_answer_text says. Because the address comes
// from the caller, the request goes only to http and https addresses (redirects too, at most 5),
// ends after 10 seconds, reads at most 1 MiB of the answer and carries no credential of ours;
// the server's Host and Origin checks stand in front of the route; the backend's stop ends an
// exchange under way. Keeps no state; safe from any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>
#include <string_view>

#include "auth/token_types.hpp"
#include "handlers/request.hpp"
#include "handlers/server_state.hpp"

namespace kestrin::handlers::keycloak_proxy {

// The body; also read as the array [url, params].
struct KeycloakProxyRequest {
  static constexpr std::string_view body_name = "struct KeycloakProxyRequest";
  static constexpr std::array<std::string_view, 2> positional_fields{"url", "params"};
  std::string url;
  nlohmann::json params;  // any JSON value; only an object is sent
  void read(RecordFields& f) { f.required("url", url).required("params", params); }
};

struct ProxySettings {
  std::chrono::milliseconds timeout{10'000};
  long max_redirects = 5;
  // A longer answer counts as unreadable.
  size_t max_answer_bytes = 1u << 20;
};

// The WHATWG application/x-www-form-urlencoded serialisation of the string-valued members of
// `params` (an object): ASCII letters, digits and "*-._" stay, a blank becomes "+", every other
// byte "%XX".
std::string form_body(const nlohmann::json& params);

// Posts the form and maps the answer; AuthError for params that are not an object
// (SerializationError) or a request that got no answer (NetworkError).
std::expected<nlohmann::json, auth::AuthError> post_form(std::string_view url,
                                                         const nlohmann::json& params,
                                                         const ProxySettings& settings = {},
                                                         std::stop_token st = {});

Response keycloak_proxy(Request& request, const handlers::ServerStatePtr& state);

}  // namespace kestrin::handlers::keycloak_proxy
