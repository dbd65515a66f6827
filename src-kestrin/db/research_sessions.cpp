/*
 * Builds statements on the session table as SQL text with bound values, and runs them on a
 * connection the caller passes in. Queries are put together from fragments, and text and values
 * must grow in the same order, because each ? takes the next value by position. Runners pass a
 * database error back unchanged, and whole rows go through one reader that finds columns by name.
 * Removing a session takes two statements that must succeed together, so it is the one operation
 * here that opens a transaction.
 */
#include "db/research_sessions.hpp"

#include "db/research_steps.hpp"
#include "db/table_names.hpp"

namespace kestrin::db {
namespace {

// The leading space lets this follow a select list or the bare word DELETE directly.
std::string from_table() { return " FROM " + quote_ident(tables::kResearchSessions); }

// One optional text column of the session with the id.
SqlResult<std::optional<std::string>> load_optional_column(Connection& conn,
                                                           std::string_view session_id,
                                                           std::string_view column) {
  // The column name becomes part of the SQL text as an identifier, since a name can't be bound;
  // the callers here pass fixed literals. The result keeps two cases apart: a missing session is
  // an error, while a session whose column is NULL is a success holding no value.
  Query q{"SELECT " + qualified(tables::kResearchSessions, column) + from_table(), {}};
  append(q, session_id_filter_sql(session_id));
  q.sql += " LIMIT ?";
  q.binds.emplace_back(int64_t{1});
  auto st = prepare(conn, q);
  if (!st) return std::unexpected(st.error());
  return fetch_one<std::optional<std::string>>(
      *st, [&](const Statement& s) { return s.opt_text_col(column); });
}

// Both insert forms take their columns from here, so they can't drift apart. A new column has to
// be added here, in the select list and in the row reader, or it is written without being read
// back.
InsertValues research_session_values(const NewResearchSession& session) {
  InsertValues v;
  v.add("id", session.id)
      .add("prompt", session.prompt)
      .add("status", session.status)
      .add_opt("name", session.name)
      .add_opt("thumbnails_json", session.thumbnails_json)
      .add_opt("team_id", session.team_id)
      .add("is_example", int64_t{session.is_example ? 1 : 0})
      .add_opt("project_id", session.project_id)
      .add("created_at", timestamp_value(session.created_at));
  // Added last, which puts updated_at at the end of the column list whichever optional columns
  // were left out.
  write_updated_at_column(v, session.updated_at);
  return v;
}

}  // namespace

// The names must cover every column read_research_session_row asks for. Their order doesn't matter
// to that reader, and the table qualifier keeps names such as id unambiguous if the list is used
// in a join.
std::string research_session_columns_sql() {
  return qualified_list(tables::kResearchSessions,
                        {"id", "prompt", "status", "created_at", "updated_at", "name",
                         "thumbnails_json", "team_id", "is_example", "project_id"});
}

// Brings its own WHERE, so it can be appended once, and only to a statement that has no condition
// yet. Further conditions would have to follow it with AND.
Query session_id_filter_sql(std::string_view session_id) {
  return Query{" WHERE (" + qualified(tables::kResearchSessions, "id") + " = ?)",
               {std::string(session_id)}};
}

// Column names stay unqualified here because SQLite doesn't accept a table prefix on the left side
// of SET. The status value comes first and the time second, ahead of whatever the WHERE part
// binds.
Query session_status_changeset_sql(std::string_view status, const Timestamp& updated_at) {
  return Query{quote_ident("status") + " = ?, " + quote_ident("updated_at") + " = ?",
               {std::string(status), timestamp_value(updated_at)}};
}

Query insert_research_session_sql(const NewResearchSession& session) {
  return insert_query(InsertMode::Plain, tables::kResearchSessions,
                      research_session_values(session));
}

Query insert_or_ignore_research_session_sql(const NewResearchSession& session) {
  return insert_query(InsertMode::OrIgnore, tables::kResearchSessions,
                      research_session_values(session));
}

// With project "p1" the text gains a WHERE and one bound value; without a project it has neither
// and lists all sessions, not just those lacking a project. Sessions created at the same instant
// come in no fixed order.
Query select_sessions_sql(const std::optional<std::string>& project_id) {
  Query q{"SELECT " + research_session_columns_sql() + from_table(), {}};
  if (project_id) {
    q.sql += " WHERE (" + qualified(tables::kResearchSessions, "project_id") + " = ?)";
    q.binds.emplace_back(*project_id);
  }
  q.sql += " ORDER BY " + qualified(tables::kResearchSessions, "created_at") + " DESC";
  return q;
}

// Binds name, time and id in that order, matching the two SET places and then the filter.
Query update_session_name_sql(std::string_view session_id, std::string_view name,
                              const Timestamp& updated_at) {
  Query q{"UPDATE " + quote_ident(tables::kResearchSessions) + " SET " + quote_ident("name") +
              " = ?, " + quote_ident("updated_at") + " = ?",
          {std::string(name), timestamp_value(updated_at)}};
  append(q, session_id_filter_sql(session_id));
  return q;
}

Query delete_session_sql(std::string_view session_id) {
  Query q{"DELETE" + from_table(), {}};
  // The filter is what limits the deletion to one row; without it the statement would empty the
  // table.
  append(q, session_id_filter_sql(session_id));
  return q;
}

// Needs IS NULL because "= NULL" matches no row in SQL. A session whose project_id is the empty
// text is not selected, and the rows come in no fixed order.
Query select_sessions_without_project_sql() {
  return Query{"SELECT " + research_session_columns_sql() + from_table() + " WHERE (" +
                   qualified(tables::kResearchSessions, "project_id") + " IS NULL)",
               {}};
}

Query select_session_by_id_sql(std::string_view session_id) {
  Query q{"SELECT " + research_session_columns_sql() + from_table(), {}};
  append(q, session_id_filter_sql(session_id));
  q.sql += " LIMIT ?";
  q.binds.emplace_back(int64_t{1});
  return q;
}

// COUNT gives one row even when nothing matches, so an unknown id reads as 0 rather than as a
// not-found error.
Query count_session_by_id_sql(std::string_view session_id) {
  Query q{"SELECT COUNT(*)" + from_table(), {}};
  append(q, session_id_filter_sql(session_id));
  return q;
}

Query update_session_status_sql(std::string_view session_id, std::string_view status,
                                const Timestamp& updated_at) {
  Query q{"UPDATE " + quote_ident(tables::kResearchSessions) + " SET ", {}};
  append(q, session_status_changeset_sql(status, updated_at));
  append(q, session_id_filter_sql(session_id));
  return q;
}

// The project is bound as text, so this can assign or replace a project but can't set the column
// back to NULL.
Query update_session_project_sql(std::string_view session_id, std::string_view project_id) {
  Query q{"UPDATE " + quote_ident(tables::kResearchSessions) + " SET " + quote_ident("project_id") +
              " = ?",
          {std::string(project_id)}};
  append(q, session_id_filter_sql(session_id));
  return q;
}

// The values bind as new status, time, old status. With "interrupted" and "running", every session
// now running changes in one statement and all of them get the same updated_at; sessions in
// another status are untouched.
Query mark_running_sessions_interrupted_sql(std::string_view new_status,
                                            const Timestamp& updated_at,
                                            std::string_view old_status) {
  Query q{"UPDATE " + quote_ident(tables::kResearchSessions) + " SET ", {}};
  append(q, session_status_changeset_sql(new_status, updated_at));
  q.sql += " WHERE (" + qualified(tables::kResearchSessions, "status") + " = ?)";
  q.binds.emplace_back(std::string(old_status));
  return q;
}

// A column that can't be read as its expected type ends the read with an error, so a partly filled
// row is never returned. Optional fields use the opt_ readers, which let NULL through as no value;
// NULL in the other columns is not an accepted value.
SqlResult<ResearchSessionRow> read_research_session_row(const Statement& st) {
  ResearchSessionRow row;
  KESTRIN_DB_READ(row.id, st.text_col("id"));
  KESTRIN_DB_READ(row.prompt, st.text_col("prompt"));
  KESTRIN_DB_READ(row.status, st.text_col("status"));
  KESTRIN_DB_READ(row.created_at, timestamp_col(st, "created_at"));
  KESTRIN_DB_READ(row.updated_at, timestamp_col(st, "updated_at"));
  KESTRIN_DB_READ(row.name, st.opt_text_col("name"));
  KESTRIN_DB_READ(row.thumbnails_json, st.opt_text_col("thumbnails_json"));
  KESTRIN_DB_READ(row.team_id, st.opt_text_col("team_id"));
  KESTRIN_DB_READ(row.is_example, st.bool_col("is_example"));
  KESTRIN_DB_READ(row.project_id, st.opt_text_col("project_id"));
  return row;
}

// One unreadable row fails the whole collection instead of being skipped.
SqlResult<std::vector<ResearchSessionRow>> collect_research_session_rows(Statement& st) {
  return collect_rows<ResearchSessionRow>(st, read_research_session_row);
}

SqlResult<int64_t> insert_research_session(Connection& conn, const NewResearchSession& session) {
  return execute(conn, insert_research_session_sql(session));
}

SqlResult<std::vector<ResearchSessionRow>> load_sessions(
    Connection& conn, const std::optional<std::string>& project_id) {
  auto st = prepare(conn, select_sessions_sql(project_id));
  if (!st) return std::unexpected(st.error());
  return collect_research_session_rows(*st);
}

SqlResult<int64_t> update_session_name(Connection& conn, std::string_view session_id,
                                       std::string_view name, const Timestamp& updated_at) {
  return execute(conn, update_session_name_sql(session_id, name, updated_at));
}

SqlResult<std::optional<std::string>> load_session_name(Connection& conn,
                                                        std::string_view session_id) {
  return load_optional_column(conn, session_id, "name");
}

// Steps go first, so that at no point does a step refer to a session already deleted. Each early
// return leaves before commit, and the transaction's destructor then undoes what was done. An
// unknown id is not an error: both deletions match nothing and the result is 0.
SqlResult<int64_t> remove_session_with_steps(Connection& conn, std::string_view session_id) {
  auto tx = Transaction::begin(conn);
  if (!tx) return std::unexpected(tx.error());
  if (auto steps = execute(conn, delete_session_steps_sql(session_id)); !steps) {
    return std::unexpected(steps.error());
  }
  auto removed = execute(conn, delete_session_sql(session_id));
  if (!removed) return std::unexpected(removed.error());
  if (auto done = tx->commit(); !done) return std::unexpected(done.error());
  // Counts session rows only; the number of deleted steps is dropped.
  return *removed;
}

SqlResult<std::vector<ResearchSessionRow>> load_sessions_without_project(Connection& conn) {
  auto st = prepare(conn, select_sessions_without_project_sql());
  if (!st) return std::unexpected(st.error());
  return collect_research_session_rows(*st);
}

// A missing session is an error here; count_session_by_id answers the same question without one.
SqlResult<ResearchSessionRow> load_session_by_id(Connection& conn, std::string_view session_id) {
  auto st = prepare(conn, select_session_by_id_sql(session_id));
  if (!st) return std::unexpected(st.error());
  return fetch_one<ResearchSessionRow>(*st, read_research_session_row);
}

SqlResult<int64_t> count_session_by_id(Connection& conn, std::string_view session_id) {
  auto st = prepare(conn, count_session_by_id_sql(session_id));
  if (!st) return std::unexpected(st.error());
  return fetch_one<int64_t>(*st, first_int64);
}

// The status text is stored as given, with no check against a list of known states or against the
// current one.
SqlResult<int64_t> update_session_status(Connection& conn, std::string_view session_id,
                                         std::string_view status, const Timestamp& updated_at) {
  return execute(conn, update_session_status_sql(session_id, status, updated_at));
}

SqlResult<int64_t> update_session_project(Connection& conn, std::string_view session_id,
                                          std::string_view project_id) {
  return execute(conn, update_session_project_sql(session_id, project_id));
}

SqlResult<int64_t> mark_running_sessions_interrupted(Connection& conn, std::string_view new_status,
                                                     const Timestamp& updated_at,
                                                     std::string_view old_status) {
  return execute(conn, mark_running_sessions_interrupted_sql(new_status, updated_at, old_status));
}

SqlResult<std::optional<std::string>> load_session_project_id(Connection& conn,
                                                              std::string_view session_id) {
  return load_optional_column(conn, session_id, "project_id");
}

SqlResult<std::optional<std::string>> load_session_thumbnails_json(Connection& conn,
                                                                   std::string_view session_id) {
  return load_optional_column(conn, session_id, "thumbnails_json");
}

// Overwrites the stored text without parsing it. The result is the number of changed rows, so an
// unknown id shows up as 0, not as an error.
SqlResult<int64_t> update_session_thumbnails_json(Connection& conn, std::string_view session_id,
                                                  std::string_view thumbnails_json) {
  Query q{"UPDATE " + quote_ident(tables::kResearchSessions) + " SET " +
              quote_ident("thumbnails_json") + " = ?",
          {std::string(thumbnails_json)}};
  append(q, session_id_filter_sql(session_id));
  return execute(conn, q);
}

}  // namespace kestrin::db
