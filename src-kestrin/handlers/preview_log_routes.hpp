// The routes about a project's preview log: the log itself (GET
// /api/projects/{project_id}/preview/logs), the most recent Python failure found in it (GET
// /api/projects/{project_id}/preview/failures), and the ready notice that the preview's support
// module sends once the app is set up (POST /api/projects/{project_id}/flarn-ready). The ready
// notice changes nothing and tells nobody; the answer only lets the preview's setup go on.
//
// The log routes read only the newest part of the log (kPreviewLogAnswerLimit), which is the
// whole log unless the app is very chatty. A project id that is not one path segment is refused
// with 400 before any file is read; a log that cannot be read answers 500.
//
// Thread-safety: safe from any thread; keeps no state.
#pragma once

#include "handlers/server_state.hpp"
#include "http_server/http_types.hpp"

namespace kestrin::handlers::preview_log_routes {

// 200 {"project_id": …, "logs": …}; a preview that never started has "logs": "".
http_server::Response get_preview_logs(http_server::Request& request,
                                       const handlers::ServerStatePtr& state);

// 200 {"project_id": …, "failures": [...]} with no failure or the most recent one.
http_server::Response get_preview_failures(http_server::Request& request,
                                           const handlers::ServerStatePtr& state);

// 200 {"status": "ok"} for any project id, query and body.
http_server::Response acknowledge_preview_ready(http_server::Request& request,
                                                const handlers::ServerStatePtr& state);

}  // namespace kestrin::handlers::preview_log_routes
