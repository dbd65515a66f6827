#include "handlers/project_credentials.hpp"

#include "credentials/scope.hpp"

namespace kestrin::handlers::project_credentials {
namespace {

constexpr credential_routes::Family kFamily{
    "kestrin::handlers::project_credentials",
    "[project_credentials]",
    "Invalid credential name '{}'. Names may only contain letters, digits, underscores, hyphens, "
    "and spaces; must not be empty; and must not start with a digit.",
    "Failed to save credential: {}",
    "{} Saved credential '{}' for project {}",
    "Credential not found",
    "Credential '{}' not found",
    "Failed to delete credential: {}",
};

credential_routes::Owner owner_of(const Request& request) {
  std::string_view project_id = request.param("project_id");
  return {credentials::kProjectService, credentials::project_credential_scope(project_id),
          std::string(project_id)};
}

}  // namespace

Response list_project_credentials(Request& request, const handlers::ServerStatePtr&) {
  return credential_routes::list(kFamily, owner_of(request));
}

Response create_project_credential(Request& request, const handlers::ServerStatePtr&) {
  auto body = json_body<CreateProjectCredentialRequest>(request);
  if (!body) return std::move(body.error());
  return credential_routes::create(
      kFamily, *body,
      [&]() -> std::expected<credential_routes::Owner, Response> { return owner_of(request); });
}

Response delete_project_credential(Request& request, const handlers::ServerStatePtr&) {
  return credential_routes::remove(kFamily, owner_of(request), request.param("name"));
}

}  // namespace kestrin::handlers::project_credentials
