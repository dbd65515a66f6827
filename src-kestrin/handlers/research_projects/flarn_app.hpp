// POST /api/research-projects/{project_id}/flarn-app/restart: checks that the project exists and
// restarts the preview of the project's generated app through the shared preview restart
// (handlers/preview_restart.hpp), whose answer it returns as it is: always 200, a failed restart
// carrying its reason in "error". No database connection is held while the restart runs.
//
// Thread-safety: plain functions; safe from any thread.
#pragma once

#include "handlers/server_state.hpp"
#include "http_server/http_types.hpp"

namespace kestrin::handlers::research_projects {

http_server::Response restart_project_app(http_server::Request& request,
                                          const handlers::ServerStatePtr& state);

}  // namespace kestrin::handlers::research_projects
