// GET /api/research-sessions (every session, or those of one project, the newest first) and GET
// /api/research-sessions/{session_id} (one session), both answering with the session record. The
// list reads the human steps of all listed sessions in one statement, so that it costs two
// statements whatever the number of sessions (one when there is none). Read-only, except that
// reading one session first writes the ending of its last run that the disk had refused
// (db/unrecorded_endings.hpp).
//
// Thread-safety: plain functions; safe from any thread.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "handlers/server_state.hpp"
#include "http_server/http_types.hpp"

namespace kestrin::handlers::research_sessions::list {

// The list's query string: `project_id`, optional; other names are ignored.
struct SessionListQuery {
  std::optional<std::string> project_id;
};

// The query as read, or the plain-text 400 "Failed to deserialize query string: {}" (the field
// given twice).
std::expected<SessionListQuery, http_server::Response> read_session_list_query(
    const http_server::Request& request);

http_server::Response list_sessions(http_server::Request& request,
                                    const handlers::ServerStatePtr& state);
http_server::Response get_session(http_server::Request& request,
                                  const handlers::ServerStatePtr& state);

}  // namespace kestrin::handlers::research_sessions::list
