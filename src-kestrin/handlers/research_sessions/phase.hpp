// GET /api/research-sessions/{session_id}/phase: what the session's agent is doing now, from the
// process-wide phase registry: {"phase": text} or {"phase": null} when the session has no entry
// (also for an id that names no session: the route reads no table); 400 "invalid session_id {}:
// must be a single path segment" for an id that could never name one.
//
// Thread-safety: plain functions; safe from any thread.
#pragma once

#include "handlers/server_state.hpp"
#include "http_server/http_types.hpp"

namespace kestrin::handlers::research_sessions::phase {

http_server::Response get_session_phase(http_server::Request& request,
                                        const handlers::ServerStatePtr& state);

}  // namespace kestrin::handlers::research_sessions::phase
