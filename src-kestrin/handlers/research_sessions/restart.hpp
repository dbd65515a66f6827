// POST /api/research-sessions/{session_id}/flarn-app/restart: restarts the app preview of the
// session's project. The session only names the project; the restart's answer is returned as it
// is. No database connection is held while the restart runs.
//
// Thread-safety: plain functions; safe from any thread.
#pragma once

#include "handlers/request.hpp"
#include "handlers/server_state.hpp"

namespace kestrin::handlers::research_sessions::restart {

Response restart_session_flarn_app(Request& request, const handlers::ServerStatePtr& state);

}  // namespace kestrin::handlers::research_sessions::restart
