// The store helpers the research-session routes share: reading one session row, its project id
// and whether it exists, building its record (its human steps give the uploaded file names, the
// phase registry its current phase), and the database failures as answers. Each works on one
// connection that the route took from the global pool and holds; none opens a transaction,
// takes a connection or logs a database failure itself.
//
// Thread-safety: plain functions of the caller's connection; safe from any thread.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "db/error.hpp"
#include "db/research_sessions.hpp"
#include "handlers/research_sessions/types.hpp"
#include "http_server/http_types.hpp"

namespace kestrin::handlers::research_sessions::utils {

// What load_session_project_id found.
struct SessionProject {
  enum class Kind { NoRow, NoProject, Project };
  Kind kind = Kind::NoRow;
  std::string project_id;  // for Project
};

// The session's row; none when no session has the id.
db::SqlResult<std::optional<db::ResearchSessionRow>> load_session_row(db::Connection& conn,
                                                                      std::string_view session_id);
db::SqlResult<SessionProject> load_session_project_id(db::Connection& conn,
                                                      std::string_view session_id);
db::SqlResult<int64_t> count_sessions_with_id(db::Connection& conn, std::string_view session_id);

// The running backend's phase registry; null while none runs.
std::shared_ptr<agent::session_phase::SessionPhaseRegistry> session_phases();

// The record of the row: its human steps (a failed read counts as none) give the uploaded file
// names. Fails only for a row without project.
std::expected<types::SessionResponse, types::NoProject> build_session_response(
    db::Connection& conn, db::ResearchSessionRow row);

// 500 with the display text of the database error ("Pool error: ...", "Connection error: ...").
http_server::Response db_error_response(const db::DbError& error);
// A failed statement as the database error's answer: 500 "Connection error: {}".
http_server::Response statement_error_response(const db::SqlError& error);

}  // namespace kestrin::handlers::research_sessions::utils
