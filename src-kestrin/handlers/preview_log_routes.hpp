// The routes about a project's running preview that its own process calls: the ready notice
// that the preview's support module sends once the app is set up (POST
// /api/projects/{project_id}/flarn-ready). It changes nothing and tells nobody; the answer only
// lets the preview's setup go on.
//
// Thread-safety: safe from any thread; keeps no state.
#pragma once

#include "handlers/server_state.hpp"
#include "http_server/http_types.hpp"

namespace kestrin::handlers::preview_log_routes {

// 200 {"status": "ok"} for any project id, query and body.
http_server::Response acknowledge_preview_ready(http_server::Request& request,
                                                const handlers::ServerStatePtr& state);

}  // namespace kestrin::handlers::preview_log_routes
