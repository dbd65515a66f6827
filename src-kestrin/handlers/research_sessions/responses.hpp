// The answers the research-session routes end with (a session's record, and the answer for a
// session whose row names no project), and GET /api/research-sessions/{session_id}/steps: every
// stored step of one session in ascending sequence_number, each written anew from its content as
// read (an unreadable content answers as the "Malformed step content" system content, an unknown
// step type as "system", and a row whose values do not decode, as bytes a disk lost inside a long
// step leave it, as one "system" step of event "error" and message "This step could not be read",
// how many of them logged once an answer ends). The steps route only reads, but for the ending of
// the session's last run that the disk had refused, which it writes first
// (db/unrecorded_endings.hpp). Its answer runs to megabytes and is written in pieces as the client
// reads it: each piece resumes after the last step of the one before, on a pooled connection taken
// for that piece only, so a slow reader holds a few pieces in memory. The first piece is short, so
// that the head goes out soon, and while a piece is written the rows of the one after it are read
// ahead on another worker.
//
// Thread-safety: plain functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "handlers/research_sessions/types.hpp"
#include "handlers/server_state.hpp"
#include "http_server/http_types.hpp"

namespace kestrin::handlers::research_sessions::responses {

// 500 {"error": "Session {} has no associated project"}, after the warning "[research_sessions]
// Session {} has no associated project_id".
http_server::Response no_project_response(std::string_view session_id);
// 200 with the record's JSON.
http_server::Response session_response_json(const types::SessionResponse& session);

// The whole JSON array of the session's steps in one piece, or the database error of the select
// or of a row.
db::SqlResult<std::string> session_steps_json(db::Connection& conn, std::string_view session_id);

http_server::Response list_session_responses(http_server::Request& request,
                                             const handlers::ServerStatePtr& state);

}  // namespace kestrin::handlers::research_sessions::responses
