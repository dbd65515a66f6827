// The research project row and the statements over it: the insert (an absent team_id or
// archived_at is left out of the column list so that the column stays NULL), the read of one
// project, the renames, the existence count, the listing's statements and the removal of a
// project's rows. Every value is bound. Statements that concern many projects or artifacts
// reach them through subqueries, never through one bound value per id, so that no number of
// projects, sessions or artifacts can exceed the statement's limit of bound values.
//
// Thread-safety: plain values and functions of one connection, used by its one thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/query.hpp"

namespace kestrin::db {

struct ResearchProjectRow {
  std::string id;
  std::string name;
  std::optional<std::string> team_id;
  Timestamp created_at;
  Timestamp updated_at;
  std::optional<Timestamp> archived_at;

  bool operator==(const ResearchProjectRow&) const = default;
};

using NewResearchProject = ResearchProjectRow;

// A new active project: a fresh random id, created_at = updated_at = now, no archived_at.
ResearchProjectRow new_research_project_row(std::string name, std::optional<std::string> team_id);

// The qualified select list in ResearchProjectRow order.
std::string research_project_columns_sql();
// "(`id`, `name`, ...) VALUES (?, ...)" over the present values.
Query research_project_values_sql(const NewResearchProject& project);
Query insert_research_project_sql(const NewResearchProject& project);
Query insert_or_ignore_research_project_sql(const NewResearchProject& project);

SqlResult<ResearchProjectRow> read_research_project_row(const Statement& st);

// Returns the changed rows (1); a taken id fails with a unique violation.
SqlResult<int64_t> execute_research_project_insert(Connection& conn,
                                                   const NewResearchProject& project);

// Sets the project's name (as given) and updated_at; the changed rows, 0 when no project has the
// id.
SqlResult<int64_t> rename_research_project(Connection& conn, std::string_view project_id,
                                           std::string_view name, const Timestamp& updated_at);

// The number of projects with the id (0 or 1), archived or not, of any team.
SqlResult<int64_t> count_research_project(Connection& conn, std::string_view project_id);

// The project with the id, archived or not; none when there is no such row.
SqlResult<std::optional<ResearchProjectRow>> load_research_project(Connection& conn,
                                                                   std::string_view project_id);

// thumbnails_json of every session of the project (none for NULL), the newest session first.
SqlResult<std::vector<std::optional<std::string>>> load_project_session_thumbnails(
    Connection& conn, std::string_view project_id);

// Sets updated_at, and the name when one is given (stored exactly as given); the changed rows,
// 0 when no project has the id.
SqlResult<int64_t> update_research_project(Connection& conn, std::string_view project_id,
                                           const std::optional<std::string>& name,
                                           const Timestamp& updated_at);

// --- The project listing ---

// Which projects a listing shows.
struct ResearchProjectFilter {
  // The team scope: the projects of this team and those without a team; none: only those
  // without a team.
  std::optional<std::string> team_id;
  bool archived = false;
  // The names that contain the text, its '%' and '_' included as the characters they are;
  // ASCII letters match in either case, other characters only exactly.
  std::optional<std::string> search;
};

// The filtered projects, the most recently changed first.
Query select_research_projects_sql(const ResearchProjectFilter& filter);
// project_id and thumbnails_json of the sessions of the projects the same filter selects, the
// newest session first.
Query select_listed_project_sessions_sql(const ResearchProjectFilter& filter);

SqlResult<std::vector<ResearchProjectRow>> load_research_projects(
    Connection& conn, const ResearchProjectFilter& filter);

// One row of the listed projects' sessions while it is current: the thumbnails text is read
// from the database only when asked for, so older sessions of a project whose thumbnails are
// already known cost no text.
class ListedSession {
 public:
  explicit ListedSession(const Statement& st) : st_(st) {}
  SqlResult<std::string> project_id() const;
  // None for NULL.
  SqlResult<std::optional<std::string>> thumbnails_json() const;

 private:
  const Statement& st_;
};

// Calls `visit` for each session of the projects the filter selects, the newest first; a
// failure of `visit` ends the walk with that error.
SqlResult<void> walk_listed_project_sessions(
    Connection& conn, const ResearchProjectFilter& filter,
    const std::function<SqlResult<void>(const ListedSession&)>& visit);

// --- Removal of a project's rows ---

struct RemovedProjectRows {
  // research_projects rows removed: 0 or 1.
  uint64_t projects = 0;
  // The ids of the project's sessions, removed with it.
  std::vector<std::string> session_ids;
};

// In one immediate transaction (a savepoint inside the caller's): the project's sessions (their
// steps and session deployments go with them), the snapshot members that name one of its
// artifacts or their versions (members of other projects' snapshots included), the deployment
// records of its artifacts, and the project row (its artifacts, their versions, outputs and
// version events go with it). Rows of other projects that name a removed session or step keep
// their row with that column set to NULL. All or nothing: a failure rolls everything back.
SqlResult<RemovedProjectRows> remove_research_project_rows(Connection& conn,
                                                           std::string_view project_id);

// What remove_research_project_rows would remove now, read without writing: the project's row
// (0 or 1) and its sessions' ids (in the order both give them).
SqlResult<RemovedProjectRows> research_project_rows(Connection& conn, std::string_view project_id);

}  // namespace kestrin::db
