// POST /api/research-sessions/{session_id}/stop: stops a running session's agent task (waiting at
// most five seconds, with no connection held), marks the session "stopped", clears its phase and
// answers with its record. Only a session whose status is "running" can be stopped. No step is
// written.
//
// Thread-safety: plain functions; safe from any thread.
#pragma once

#include <chrono>

#include "handlers/request.hpp"
#include "handlers/server_state.hpp"

namespace kestrin::handlers::research_sessions::stop {

// How long the routes that stop a session's task wait for it to end.
inline constexpr uint64_t kStopTimeoutSeconds = 5;

Response stop_session(Request& request, const handlers::ServerStatePtr& state);

}  // namespace kestrin::handlers::research_sessions::stop
