// Statements on research_sessions: the insert, whole-row reads (the listing, the sessions still
// without a project, one session by id), the existence count, status, name and project updates,
// the removal of one session with its steps, and the start-up recovery that turns sessions left
// "running" into "interrupted". Only the status and name statements move updated_at. Rows are
// read strictly, column by column by name; every value is bound.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/query.hpp"

namespace kestrin::db {

struct ResearchSessionRow {
  std::string id;
  std::string prompt;
  std::string status;
  Timestamp created_at;
  Timestamp updated_at;
  std::optional<std::string> name;
  std::optional<std::string> thumbnails_json;
  std::optional<std::string> team_id;
  bool is_example = false;
  std::optional<std::string> project_id;

  bool operator==(const ResearchSessionRow&) const = default;
};

using NewResearchSession = ResearchSessionRow;

// The qualified select list of every whole-row session SELECT, in ResearchSessionRow order.
std::string research_session_columns_sql();
// WHERE (`research_sessions`.`id` = ?), binding the session id.
Query session_id_filter_sql(std::string_view session_id);
// `status` = ?, `updated_at` = ?, binding the status and the change time.
Query session_status_changeset_sql(std::string_view status, const Timestamp& updated_at);

// INSERT INTO research_sessions with the columns id, prompt, status, name, thumbnails_json,
// team_id, is_example, project_id, created_at, updated_at in this order; an absent name,
// thumbnails_json, team_id or project_id is left out of both lists, so that it stays NULL.
Query insert_research_session_sql(const NewResearchSession& session);
// The same columns under INSERT OR IGNORE: a row whose id exists already is skipped (0 rows).
Query insert_or_ignore_research_session_sql(const NewResearchSession& session);
// Every session, or only those whose project_id equals `project_id` when it is given (the empty
// text included), the newest created first.
Query select_sessions_sql(const std::optional<std::string>& project_id);
Query update_session_name_sql(std::string_view session_id, std::string_view name,
                              const Timestamp& updated_at);
Query delete_session_sql(std::string_view session_id);
Query select_sessions_without_project_sql();
Query select_session_by_id_sql(std::string_view session_id);
Query count_session_by_id_sql(std::string_view session_id);
Query update_session_status_sql(std::string_view session_id, std::string_view status,
                                const Timestamp& updated_at);
Query update_session_project_sql(std::string_view session_id, std::string_view project_id);
// UPDATE ... SET status = new, updated_at = time WHERE status = old.
Query mark_running_sessions_interrupted_sql(std::string_view new_status,
                                            const Timestamp& updated_at,
                                            std::string_view old_status);

SqlResult<ResearchSessionRow> read_research_session_row(const Statement& st);
SqlResult<std::vector<ResearchSessionRow>> collect_research_session_rows(Statement& st);

// Runners for the statements above on a caller's connection.
SqlResult<int64_t> insert_research_session(Connection& conn, const NewResearchSession& session);
SqlResult<std::vector<ResearchSessionRow>> load_sessions(
    Connection& conn, const std::optional<std::string>& project_id);
// The changed rows, 0 when no session has the id.
SqlResult<int64_t> update_session_name(Connection& conn, std::string_view session_id,
                                       std::string_view name, const Timestamp& updated_at);
// The session's name (none for NULL); not found when no session has the id.
SqlResult<std::optional<std::string>> load_session_name(Connection& conn,
                                                        std::string_view session_id);
// Removes the session's steps and then its row, in one immediate transaction (a savepoint inside
// the caller's): both go or neither. The number of session rows removed (0 or 1).
SqlResult<int64_t> remove_session_with_steps(Connection& conn, std::string_view session_id);
SqlResult<std::vector<ResearchSessionRow>> load_sessions_without_project(Connection& conn);
// The not-found error when no session has the id.
SqlResult<ResearchSessionRow> load_session_by_id(Connection& conn, std::string_view session_id);
SqlResult<int64_t> count_session_by_id(Connection& conn, std::string_view session_id);
SqlResult<int64_t> update_session_status(Connection& conn, std::string_view session_id,
                                         std::string_view status, const Timestamp& updated_at);
SqlResult<int64_t> update_session_project(Connection& conn, std::string_view session_id,
                                          std::string_view project_id);
SqlResult<int64_t> mark_running_sessions_interrupted(Connection& conn, std::string_view new_status,
                                                     const Timestamp& updated_at,
                                                     std::string_view old_status);

// The session's project_id: none when the column is NULL; not found when no session has the id.
SqlResult<std::optional<std::string>> load_session_project_id(Connection& conn,
                                                              std::string_view session_id);
// The stored thumbnails_json text (none for NULL); not found when no session has the id.
SqlResult<std::optional<std::string>> load_session_thumbnails_json(Connection& conn,
                                                                   std::string_view session_id);
SqlResult<int64_t> update_session_thumbnails_json(Connection& conn, std::string_view session_id,
                                                  std::string_view thumbnails_json);

}  // namespace kestrin::db
