/*
 * Adapts the user secret routes to the shared credential_routes code: each handler works out the
 * owner from the request and passes it on with this family's texts. Failures travel as finished
 * replies in the error side of std::expected, so a handler returns them unchanged.
 */
#include "handlers/user_credentials.hpp"

#include "credentials/scope.hpp"

namespace kestrin::handlers::user_credentials {
namespace {

// Entries are matched by position, so they must stay in the order Family declares them; the
// invalid-name text is one entry split over two literals.
constexpr credential_routes::Family kFamily{
    "kestrin::handlers::user_credentials",
    "[user_credentials]",
    "Invalid secret name '{}'. Names may only contain letters, digits, underscores, hyphens, and "
    "spaces; must not be empty; and must not start with a digit.",
    "Failed to save secret: {}",
    "{} Saved secret '{}' for user {}",
    "Secret not found",
    "Secret '{}' not found",
    "Failed to delete secret: {}",
};

std::expected<credential_routes::Owner, Response> owner_of(const Request& request) {
  auto user_id = require_user_id_header(request);
  if (!user_id) return std::unexpected(std::move(user_id.error()));
  // The id goes in twice: turned into a scope, and as it was received.
  return credential_routes::Owner{credentials::kUserService,
                                  credentials::user_credential_scope(*user_id), *user_id};
}

}  // namespace

std::expected<std::string, Response> require_user_id_header(const Request& request) {
  auto user_id = require_user_id(request);
  if (!user_id) return std::unexpected(error_response(user_id.error()));
  return std::move(*user_id);
}

Response list_user_secrets(Request& request, const handlers::ServerStatePtr&) {
  auto owner = owner_of(request);
  if (!owner) return std::move(owner.error());
  return credential_routes::list(kFamily, *owner);
}

Response create_user_secret(Request& request, const handlers::ServerStatePtr&) {
  auto body = json_body<CreateUserSecretRequest>(request);
  if (!body) return std::move(body.error());
  // The body is parsed first, so a malformed one is answered even when the header is missing too;
  // create gets the owner lookup as a callable and runs it itself.
  return credential_routes::create(kFamily, *body, [&] { return owner_of(request); });
}

Response delete_user_secret(Request& request, const handlers::ServerStatePtr&) {
  auto owner = owner_of(request);
  if (!owner) return std::move(owner.error());
  return credential_routes::remove(kFamily, *owner, request.param("name"));
}

}  // namespace kestrin::handlers::user_credentials
