// POST /api/research-sessions/{session_id}/message: continues a session with a new message and
// files, in any status. A running agent task is stopped first (at most five seconds, no
// connection held) and the interruption recorded (status "interrupted" and a system step); then
// the phase is cleared, the files are moved into the session's uploads folder with the new human
// step, the status becomes "running" and the agent loop starts again. Answers 200 with the new
// step's id in front of the session's record.
//
// Thread-safety: plain functions; safe from any thread.
#pragma once

#include "handlers/request.hpp"
#include "handlers/server_state.hpp"

namespace kestrin::handlers::research_sessions::send_message {

Response send_message(Request& request, const handlers::ServerStatePtr& state);

}  // namespace kestrin::handlers::research_sessions::send_message
