// The sign-in token routes: POST, GET and DELETE on /auth/access-token and /auth/refresh-token,
// each one operation of the running backend's sign-in token store answered as JSON ({"status",
// "message"?, "token"?} with 200, or {"error"} with 503 when no credential store answers at all,
// 404 when the store's message says "not found" and 500 otherwise). A POST whose token is empty or
// only white space is refused with 400 before the store is touched. Only the GETs answer with a
// token; no token reaches a log line. The server's Host and Origin checks stand in front of these
// routes. Safe from any thread.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "auth/token_store.hpp"
#include "handlers/request.hpp"
#include "handlers/server_state.hpp"

namespace kestrin::handlers::auth_tokens {

// The body of the two POSTs; also read as the array [token].
struct TokenRequest {
  static constexpr std::string_view body_name = "struct TokenRequest";
  static constexpr std::array<std::string_view, 1> positional_fields{"token"};
  std::string token;
  void read(RecordFields& f) { f.required("token", token); }
};

// The reply for a token operation's result.
Response token_reply(const auth::TokenResult& result);

Response store_access_token(Request& request, const handlers::ServerStatePtr& state);
Response get_access_token_handler(Request& request, const handlers::ServerStatePtr& state);
Response delete_access_token(Request& request, const handlers::ServerStatePtr& state);
Response store_refresh_token(Request& request, const handlers::ServerStatePtr& state);
Response get_refresh_token_handler(Request& request, const handlers::ServerStatePtr& state);
Response delete_refresh_token(Request& request, const handlers::ServerStatePtr& state);

}  // namespace kestrin::handlers::auth_tokens
