// DELETE /api/projects/{project_id}: removes a classic project of the earlier product generation.
// Its rows (the project, its data-view links, the linked data views and their conversations)
// go in one transaction; then, on a best-effort basis, the environments named by the project and
// its data views, its credential records, its database pool (before its folder) and its folders
// under uploads, databases/projects, app_generation_logs and preview_logs. Once the transaction
// has committed the answer no longer depends on the clean-up, whose failures are logged only.
// The migration registry refuses a deletion while the project's migration is queued or running,
// and a second deletion of the same project while the first runs.
//
// Thread-safety: safe from any thread; deletions of different projects run side by side.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "handlers/server_state.hpp"
#include "http_server/http_types.hpp"

namespace kestrin::handlers::classic_project_delete {

// The (service, account) pairs of the project's credential records and of its data views'.
std::vector<std::pair<std::string, std::string>> classic_credential_entries(
    std::string_view project_id, const std::vector<std::string>& data_view_ids);

// 204, or 400 "Invalid project id", 409 while migrated or already being deleted, 404 "Project
// not found", 500 with the database's text.
http_server::Response delete_classic_project(http_server::Request& request,
                                             const handlers::ServerStatePtr& state);

}  // namespace kestrin::handlers::classic_project_delete
