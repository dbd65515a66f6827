// The user credential routes: GET and POST /api/credentials/user and DELETE
// /api/credentials/user/{name}. The owner is named by the X-User-Id header, the caller's own
// claim (not a proof); a request without a usable header is answered 401 before its name or the
// store is looked at. Replies carry names only, never a secret value. Safe from any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "handlers/credential_routes.hpp"
#include "handlers/server_state.hpp"

namespace kestrin::handlers::user_credentials {

struct CreateUserSecretRequest : credential_routes::CredentialBody {
  static constexpr std::string_view body_name = "struct CreateUserSecretRequest";
};

// The X-User-Id value by the rules of the caller identity (request.hpp), or the finished 401
// reply {"error": "X-User-Id header is required"}.
std::expected<std::string, Response> require_user_id_header(const Request& request);

Response list_user_secrets(Request& request, const handlers::ServerStatePtr& state);
Response create_user_secret(Request& request, const handlers::ServerStatePtr& state);
Response delete_user_secret(Request& request, const handlers::ServerStatePtr& state);

}  // namespace kestrin::handlers::user_credentials
