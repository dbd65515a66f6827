// The project credential routes: GET and POST /api/credentials/project/{project_id} and DELETE
// /api/credentials/project/{project_id}/{name}. The owner is the project named by the path, which
// must exist (404 "Project not found" otherwise, also for an id that is not one path segment); its
// record is addressed by the one project account key of the credential store.
// Replies carry names only, never a secret value. Safe from any thread.
#pragma once

#include <string_view>

#include "handlers/credential_routes.hpp"
#include "handlers/server_state.hpp"

namespace kestrin::handlers::project_credentials {

struct CreateProjectCredentialRequest : credential_routes::CredentialBody {
  static constexpr std::string_view body_name = "struct CreateProjectCredentialRequest";
};

Response list_project_credentials(Request& request, const handlers::ServerStatePtr& state);
Response create_project_credential(Request& request, const handlers::ServerStatePtr& state);
Response delete_project_credential(Request& request, const handlers::ServerStatePtr& state);

}  // namespace kestrin::handlers::project_credentials
