/*
 * Serves a project's credentials by working out which owner the URL names and handing the request
 * to the shared credential routes. owner_of turns the project id into an owner or a finished error
 * response, and kFamily supplies the wording those routes use for projects. Listing and deleting
 * resolve the owner first, while creating reads the body first and passes the lookup along as a
 * callback.
 */
#include "handlers/project_credentials.hpp"

#include "common/path_safety.hpp"
#include "credentials/scope.hpp"
#include "db/research_projects.hpp"
#include "handlers/research_projects/research_projects.hpp"

namespace kestrin::handlers::project_credentials {
namespace {

// Matched to the fields of Family by position, so entries must keep this order, and the {} slots
// in each text must fit the arguments it is formatted with.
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

// Shared by both refusals in owner_of, so a malformed id and an unknown one get the same answer.
constexpr std::string_view kProjectNotFound = "Project not found";

// The project the path names, which must be one of the project table: a record kept under any
// other id would belong to nothing the user can see or delete.
std::expected<credential_routes::Owner, Response> owner_of(const Request& request,
                                                           const handlers::ServerState& state) {
  // Checked before a connection is taken, so a malformed id costs no database work.
  std::string_view project_id = request.param("project_id");
  if (!is_single_path_segment(project_id)) {
    return std::unexpected(Response::error(404, kProjectNotFound));
  }
  auto conn = state.global_pool.get();
  if (!conn) return std::unexpected(research_projects::db_error_response(conn.error()));
  auto count = db::count_research_project(conn->get(), project_id);
  if (!count) {
    return std::unexpected(
        research_projects::db_error_response(research_projects::statement_error(count.error())));
  }
  if (*count <= 0) return std::unexpected(Response::error(404, kProjectNotFound));
  return credential_routes::Owner{credentials::kProjectService,
                                  credentials::project_credential_scope(project_id),
                                  std::string(project_id)};
}

}  // namespace

Response list_project_credentials(Request& request, const handlers::ServerStatePtr& state) {
  auto owner = owner_of(request, *state);
  if (!owner) return std::move(owner.error());
  return credential_routes::list(kFamily, *owner);
}

Response create_project_credential(Request& request, const handlers::ServerStatePtr& state) {
  auto body = json_body<CreateProjectCredentialRequest>(request);
  if (!body) return std::move(body.error());
  // The lambda captures the request and state by reference, so it may run only while this handler
  // is active.
  return credential_routes::create(kFamily, *body, [&] { return owner_of(request, *state); });
}

Response delete_project_credential(Request& request, const handlers::ServerStatePtr& state) {
  // Resolved before the name is used, so an unknown project is reported as such whatever
  // credential is named.
  auto owner = owner_of(request, *state);
  if (!owner) return std::move(owner.error());
  return credential_routes::remove(kFamily, *owner, request.param("name"));
}

}  // namespace kestrin::handlers::project_credentials
