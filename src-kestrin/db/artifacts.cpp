/*
 * Builds, runs and reads back the SQL for project artifacts, their stored versions, the numbered
 * events that point at those versions, and the snapshot members that tie a parent version to other
 * artifact versions. A write starts from a row struct: the new_* functions fill in its id and
 * time, a *_values helper turns it into named values, and execute runs the insert. A read builds a
 * Query whose binds follow the order of its placeholders, prepares it, and hands each result row
 * to a reader that looks columns up by name. Single-row lookups differ in how they treat a missing
 * row: those through one() give a not-found error, those through fetch_optional give an empty
 * optional. The order of events is taken from version_number, while the newest output is chosen by
 * created_at.
 */
#include "db/artifacts.hpp"

#include <cstdint>

#include "common/uuid.hpp"
#include "db/table_names.hpp"

namespace kestrin::db {
namespace {

// Shared by the artifact lookups below, whose rows go to read_project_artifact_row. That reader
// asks for columns by name, so the order here is free, but a name it needs must not be dropped.
std::string artifact_columns() {
  return qualified_list(tables::kProjectArtifacts,
                        {"id", "project_id", "path", "created_at", "archived_at"});
}
// Must keep naming every column that read_artifact_version_row asks for.
std::string version_columns() {
  return qualified_list(tables::kArtifactVersions,
                        {"id", "artifact_id", "session_id", "code", "created_at", "change_type"});
}
// Must keep naming every column that read_version_event_row asks for.
std::string event_columns() {
  return qualified_list(tables::kVersionEvents,
                        {"id", "artifact_id", "version_number", "version_id", "session_id",
                         "step_id", "change_type", "created_at"});
}
// Adds the row limit as a bound value. The placeholder goes at the end of the SQL and its value at
// the end of the binds, so call this last, after any ORDER BY text and after all other binds are
// in place; otherwise the values would shift to the wrong placeholders.
void limit_one(Query& q) {
  q.sql += " LIMIT ?";
  q.binds.emplace_back(int64_t{1});
}

// Prepares the query and reads a single row with `read`. A query that matches no row comes back as
// an error that is_not_found recognises, which query_artifact_kind relies on; callers that want
// "none" as a normal answer use fetch_optional instead.
template <class T, class F>
SqlResult<T> one(Connection& conn, const Query& q, F read) {
  auto st = prepare(conn, q);
  if (!st) return std::unexpected(st.error());
  return fetch_one<T>(*st, read);
}

// Like one(), but gathers all rows in the order the query gives them. No match is an empty vector,
// not an error.
template <class T, class F>
SqlResult<std::vector<T>> all(Connection& conn, const Query& q, F read) {
  auto st = prepare(conn, q);
  if (!st) return std::unexpected(st.error());
  return collect_rows<T>(*st, read);
}

// Reads the first column by position, for queries that select a single text column. NULL is a
// decode error here, so use it just for columns that must hold a value; first_opt_text accepts
// NULL.
SqlResult<std::string> first_text(const Statement& st) {
  if (st.column_count() < 1) return std::unexpected(column_decode_error("0", "no column"));
  if (st.is_null(0)) return std::unexpected(column_decode_error(st.column_name(0), "NULL"));
  return st.get_text(0);
}

// Keeps a NULL first column apart from an empty string: NULL becomes an empty optional, while ''
// becomes an optional holding "".
SqlResult<std::optional<std::string>> first_opt_text(const Statement& st) {
  if (st.column_count() < 1) return std::unexpected(column_decode_error("0", "no column"));
  if (st.is_null(0)) return std::optional<std::string>();
  return std::optional<std::string>(st.get_text(0));
}

// Reads the path and code pair that both snapshot file queries select. A version stored with NULL
// code still gives a row, with `code` left empty.
SqlResult<SnapshotFileRow> read_snapshot_file_row(const Statement& st) {
  SnapshotFileRow row;
  KESTRIN_DB_READ(row.path, st.text_col("path"));
  KESTRIN_DB_READ(row.code, st.opt_text_col("code"));
  return row;
}

// The one place that maps an artifact row to its columns, so the bare values query and both insert
// modes stay in step. A column added to the row struct has to be added here and to
// read_project_artifact_row.
InsertValues artifact_values(const ProjectArtifactRow& r) {
  InsertValues v;
  v.add("id", r.id)
      .add("project_id", r.project_id)
      .add("path", r.path)
      .add("created_at", timestamp_value(r.created_at))
      .add_opt("archived_at", r.archived_at);
  return v;
}

// A version without a session or without code is still written; those two columns go through
// add_opt because they may be absent.
InsertValues version_values(const ProjectArtifactVersionRow& r) {
  InsertValues v;
  v.add("id", r.id)
      .add("artifact_id", r.artifact_id)
      .add_opt("session_id", r.session_id)
      .add_opt("code", r.code)
      .add("created_at", timestamp_value(r.created_at))
      .add("change_type", r.change_type);
  return v;
}

// The 32-bit version_number is widened to int64_t, the integer type used for binds in this file;
// read_version_event_row narrows it back through int32_col.
InsertValues event_values(const ArtifactVersionEventRow& r) {
  InsertValues v;
  v.add("id", r.id)
      .add("artifact_id", r.artifact_id)
      .add("version_number", int64_t{r.version_number})
      .add("version_id", r.version_id)
      .add_opt("session_id", r.session_id)
      .add_opt("step_id", r.step_id)
      .add("change_type", r.change_type)
      .add("created_at", timestamp_value(r.created_at));
  return v;
}

}  // namespace

// Gives just the row's values as a query, without naming a target table. It shares artifact_values
// with the inserts, so both carry the same columns in the same order.
Query project_artifact_values_sql(const ProjectArtifactRow& row) {
  return values_query(artifact_values(row));
}
Query artifact_version_values_sql(const ProjectArtifactVersionRow& row) {
  return values_query(version_values(row));
}
Query version_event_values_sql(const ArtifactVersionEventRow& row) {
  return values_query(event_values(row));
}

Query insert_project_artifacts_sql(const ProjectArtifactRow& row) {
  return insert_query(InsertMode::Plain, tables::kProjectArtifacts, artifact_values(row));
}
// Differs from the plain insert in its conflict handling: a row that collides with a stored unique
// key is skipped rather than reported as an error. The same split holds for the version and event
// pairs below.
Query insert_or_ignore_project_artifacts_sql(const ProjectArtifactRow& row) {
  return insert_query(InsertMode::OrIgnore, tables::kProjectArtifacts, artifact_values(row));
}
Query insert_artifact_versions_sql(const ProjectArtifactVersionRow& row) {
  return insert_query(InsertMode::Plain, tables::kArtifactVersions, version_values(row));
}
Query insert_or_ignore_artifact_versions_sql(const ProjectArtifactVersionRow& row) {
  return insert_query(InsertMode::OrIgnore, tables::kArtifactVersions, version_values(row));
}
Query insert_version_events_sql(const ArtifactVersionEventRow& row) {
  return insert_query(InsertMode::Plain, tables::kVersionEvents, event_values(row));
}
Query insert_or_ignore_version_events_sql(const ArtifactVersionEventRow& row) {
  return insert_query(InsertMode::OrIgnore, tables::kVersionEvents, event_values(row));
}

// Live artifacts are those whose archived_at is NULL. They come sorted by path ascending, which
// load_live_project_artifacts passes on unchanged.
Query select_project_artifacts_by_path_sql(std::string_view project_id) {
  return Query{"SELECT " +
                   qualified_list(tables::kProjectArtifacts,
                                  {"id", "project_id", "path", "created_at", "archived_at"}) +
                   " FROM " + quote_ident(tables::kProjectArtifacts) + " WHERE ((" +
                   qualified(tables::kProjectArtifacts, "project_id") + " = ?) AND (" +
                   qualified(tables::kProjectArtifacts, "archived_at") + " IS NULL)) ORDER BY " +
                   qualified(tables::kProjectArtifacts, "path") + " ASC",
               {std::string(project_id)}};
}

// Finds the highest version_number by sorting downwards and taking one row. The limit is already
// part of the text and the binds here, so limit_one must not be applied to this query as well.
Query select_latest_event_version_sql(std::string_view artifact_id) {
  return Query{"SELECT " + qualified(tables::kVersionEvents, "version_number") + " FROM " +
                   quote_ident(tables::kVersionEvents) + " WHERE (" +
                   qualified(tables::kVersionEvents, "artifact_id") + " = ?) ORDER BY " +
                   qualified(tables::kVersionEvents, "version_number") + " DESC LIMIT ?",
               {std::string(artifact_id), int64_t{1}}};
}

// Looks columns up by name, so it works for any statement that selects these five names, whatever
// their order.
SqlResult<ProjectArtifactRow> read_project_artifact_row(const Statement& st) {
  ProjectArtifactRow row;
  KESTRIN_DB_READ(row.id, st.text_col("id"));
  KESTRIN_DB_READ(row.project_id, st.text_col("project_id"));
  KESTRIN_DB_READ(row.path, st.text_col("path"));
  KESTRIN_DB_READ(row.created_at, timestamp_col(st, "created_at"));
  KESTRIN_DB_READ(row.archived_at, opt_timestamp_col(st, "archived_at"));
  return row;
}

SqlResult<ProjectArtifactVersionRow> read_artifact_version_row(const Statement& st) {
  ProjectArtifactVersionRow row;
  KESTRIN_DB_READ(row.id, st.text_col("id"));
  KESTRIN_DB_READ(row.artifact_id, st.text_col("artifact_id"));
  KESTRIN_DB_READ(row.session_id, st.opt_text_col("session_id"));
  KESTRIN_DB_READ(row.code, st.opt_text_col("code"));
  KESTRIN_DB_READ(row.created_at, timestamp_col(st, "created_at"));
  KESTRIN_DB_READ(row.change_type, st.text_col("change_type"));
  return row;
}

// session_id and step_id may be NULL. An event can be stored before its step is known, and
// backfill_version_event_step_id fills the step in later.
SqlResult<ArtifactVersionEventRow> read_version_event_row(const Statement& st) {
  ArtifactVersionEventRow row;
  KESTRIN_DB_READ(row.id, st.text_col("id"));
  KESTRIN_DB_READ(row.artifact_id, st.text_col("artifact_id"));
  KESTRIN_DB_READ(row.version_number, int32_col(st, "version_number"));
  KESTRIN_DB_READ(row.version_id, st.text_col("version_id"));
  KESTRIN_DB_READ(row.session_id, st.opt_text_col("session_id"));
  KESTRIN_DB_READ(row.step_id, st.opt_text_col("step_id"));
  KESTRIN_DB_READ(row.change_type, st.text_col("change_type"));
  KESTRIN_DB_READ(row.created_at, timestamp_col(st, "created_at"));
  return row;
}

// Members have no optional columns: a NULL in one of the text columns is not accepted as a value,
// unlike session_id or step_id on an event.
SqlResult<ArtifactVersionSnapshotMemberRow> read_snapshot_member_row(const Statement& st) {
  ArtifactVersionSnapshotMemberRow row;
  KESTRIN_DB_READ(row.id, st.text_col("id"));
  KESTRIN_DB_READ(row.parent_version_id, st.text_col("parent_version_id"));
  KESTRIN_DB_READ(row.member_artifact_id, st.text_col("member_artifact_id"));
  KESTRIN_DB_READ(row.member_version_id, st.text_col("member_version_id"));
  KESTRIN_DB_READ(row.created_at, timestamp_col(st, "created_at"));
  return row;
}

// Only builds the row in memory; nothing is stored until it is inserted. The new artifact is live,
// since archived_at starts empty. The initialiser is positional, so its order must follow the
// struct's fields.
ProjectArtifactRow new_project_artifact_row(std::string_view project_id, std::string_view path) {
  return ProjectArtifactRow{new_uuid_v4(), std::string(project_id), std::string(path),
                            Timestamp::now(), std::nullopt};
}

// The change type is fixed to "agent_generated", so a caller that needs another value must set it
// on the returned row before inserting it. The code is always present in a row made here, although
// the column itself may be NULL.
ProjectArtifactVersionRow new_artifact_version_row(std::string_view artifact_id,
                                                   std::optional<std::string> session_id,
                                                   std::string code) {
  return ProjectArtifactVersionRow{new_uuid_v4(),   std::string(artifact_id), std::move(session_id),
                                   std::move(code), Timestamp::now(),         "agent_generated"};
}

// The caller chooses version_number; nothing here looks up the current highest one.
// load_latest_event_version or query_max_event_version gives the number to count on from.
ArtifactVersionEventRow new_version_event_row(std::string_view artifact_id, int32_t version_number,
                                              std::string_view version_id,
                                              std::optional<std::string> session_id,
                                              std::optional<std::string> step_id,
                                              std::string_view change_type) {
  return ArtifactVersionEventRow{new_uuid_v4(),
                                 std::string(artifact_id),
                                 version_number,
                                 std::string(version_id),
                                 std::move(session_id),
                                 std::move(step_id),
                                 std::string(change_type),
                                 Timestamp::now()};
}

// Links one member to the parent version. The member's artifact id and version id must belong
// together, because load_snapshot_member_files drops a member whose version is of another
// artifact.
ArtifactVersionSnapshotMemberRow new_snapshot_member_row(std::string_view parent_version_id,
                                                         std::string_view member_artifact_id,
                                                         std::string_view member_version_id) {
  return ArtifactVersionSnapshotMemberRow{new_uuid_v4(), std::string(parent_version_id),
                                          std::string(member_artifact_id),
                                          std::string(member_version_id), Timestamp::now()};
}

SqlResult<std::vector<ProjectArtifactRow>> load_live_project_artifacts(
    Connection& conn, std::string_view project_id) {
  auto st = prepare(conn, select_project_artifacts_by_path_sql(project_id));
  if (!st) return std::unexpected(st.error());
  return collect_rows<ProjectArtifactRow>(*st, read_project_artifact_row);
}

// An artifact without events matches no row, which fetch_optional turns into an empty optional.
// query_max_event_version answers the same question with an aggregate and so has to handle NULL
// instead.
SqlResult<std::optional<int32_t>> load_latest_event_version(Connection& conn,
                                                            std::string_view artifact_id) {
  auto st = prepare(conn, select_latest_event_version_sql(artifact_id));
  if (!st) return std::unexpected(st.error());
  return fetch_optional<int32_t>(*st,
                                 [](const Statement& s) { return int32_col(s, "version_number"); });
}

// Sets updated_at to the current time and returns the count that execute reports. An unknown
// project id changes no row and is not an error.
SqlResult<int64_t> touch_project_updated_at(Connection& conn, std::string_view project_id) {
  return execute(conn, Query{"UPDATE " + quote_ident(tables::kResearchProjects) + " SET " +
                                 quote_ident("updated_at") + " = ? WHERE " +
                                 qualified_eq(tables::kResearchProjects, "id"),
                             {timestamp_value(Timestamp::now()), std::string(project_id)}});
}

// Finds the artifact in whatever project it belongs to, archived or not. Use
// find_project_artifact_by_id when the id must also be checked against a project.
SqlResult<ProjectArtifactRow> find_artifact_by_id(Connection& conn, std::string_view artifact_id) {
  Query q{"SELECT " + artifact_columns() + " FROM " + quote_ident(tables::kProjectArtifacts) +
              " WHERE " + qualified_eq(tables::kProjectArtifacts, "id"),
          {std::string(artifact_id)}};
  limit_one(q);
  return one<ProjectArtifactRow>(conn, q, read_project_artifact_row);
}

// An id that exists but belongs to another project gives the same not-found error as an id that
// does not exist. Archived artifacts are found too.
SqlResult<ProjectArtifactRow> find_project_artifact_by_id(Connection& conn,
                                                          std::string_view project_id,
                                                          std::string_view artifact_id) {
  Query q{"SELECT " + artifact_columns() + " FROM " + quote_ident(tables::kProjectArtifacts) +
              " WHERE (" + qualified_eq(tables::kProjectArtifacts, "project_id") + " AND " +
              qualified_eq(tables::kProjectArtifacts, "id") + ")",
          {std::string(project_id), std::string(artifact_id)}};
  limit_one(q);
  return one<ProjectArtifactRow>(conn, q, read_project_artifact_row);
}

// Leaves out the given artifact and archived ones. There is no ORDER BY, so callers must not rely
// on the order of the result, unlike load_live_project_artifacts.
SqlResult<std::vector<ProjectArtifactRow>> list_other_live_artifacts(Connection& conn,
                                                                     std::string_view project_id,
                                                                     std::string_view artifact_id) {
  Query q{"SELECT " + artifact_columns() + " FROM " + quote_ident(tables::kProjectArtifacts) +
              " WHERE (" + qualified_eq(tables::kProjectArtifacts, "project_id") + " AND (" +
              qualified(tables::kProjectArtifacts, "archived_at") + " IS NULL) AND (" +
              qualified(tables::kProjectArtifacts, "id") + " != ?))",
          {std::string(project_id), std::string(artifact_id)}};
  return all<ProjectArtifactRow>(conn, q, read_project_artifact_row);
}

SqlResult<int64_t> insert_artifact_version_row(Connection& conn,
                                               const ProjectArtifactVersionRow& row) {
  return execute(conn, insert_artifact_versions_sql(row));
}

// There are two kinds of "nothing" here: an unknown version id is a not-found error, while a known
// version whose code is NULL succeeds with an empty optional.
SqlResult<std::optional<std::string>> query_version_code(Connection& conn,
                                                         std::string_view version_id) {
  Query q{"SELECT " + qualified(tables::kArtifactVersions, "code") + " FROM " +
              quote_ident(tables::kArtifactVersions) + " WHERE " +
              qualified_eq(tables::kArtifactVersions, "id"),
          {std::string(version_id)}};
  limit_one(q);
  return one<std::optional<std::string>>(conn, q, first_opt_text);
}

// max() without GROUP BY gives exactly one row even when no event matches, so a missing artifact
// does not end in a not-found error. The alias max_version is the name the reader looks up, so the
// two must change together.
SqlResult<std::optional<int32_t>> query_max_event_version(Connection& conn,
                                                          std::string_view artifact_id) {
  Query q{"SELECT max(" + qualified(tables::kVersionEvents, "version_number") + ") AS " +
              quote_ident("max_version") + " FROM " + quote_ident(tables::kVersionEvents) +
              " WHERE " + qualified_eq(tables::kVersionEvents, "artifact_id"),
          {std::string(artifact_id)}};
  limit_one(q);
  return one<std::optional<int32_t>>(conn, q,
                                     [](const Statement& st) -> SqlResult<std::optional<int32_t>> {
                                       // NULL means that the artifact has no events. It has to be
                                       // tested before int32_col, which reads a plain number.
                                       if (st.is_null(0)) return std::optional<int32_t>();
                                       auto v = int32_col(st, "max_version");
                                       if (!v) return std::unexpected(v.error());
                                       return std::optional<int32_t>(*v);
                                     });
}

SqlResult<int64_t> insert_version_event(Connection& conn, const ArtifactVersionEventRow& row) {
  return execute(conn, insert_version_events_sql(row));
}

// "Latest" goes by version_number, not by time. With events 1 -> a, 2 -> b and 3 -> a the answer
// is a, even if that version row is older than b. An artifact without events gives a not-found
// error.
SqlResult<std::string> query_latest_version_id(Connection& conn, std::string_view artifact_id) {
  Query q{"SELECT " + qualified(tables::kVersionEvents, "version_id") + " FROM " +
              quote_ident(tables::kVersionEvents) + " WHERE " +
              qualified_eq(tables::kVersionEvents, "artifact_id") + " ORDER BY " +
              qualified(tables::kVersionEvents, "version_number") + " DESC",
          {std::string(artifact_id)}};
  limit_one(q);
  return one<std::string>(conn, q, first_text);
}

// EXISTS gives one row holding 0 or 1, so one() finds a row even for a version without members,
// and that case becomes false instead of an error.
SqlResult<bool> snapshot_members_exist(Connection& conn, std::string_view version_id) {
  Query q{
      "SELECT EXISTS (SELECT " +
          qualified_list(tables::kSnapshotMembers, {"id", "parent_version_id", "member_artifact_id",
                                                    "member_version_id", "created_at"}) +
          " FROM " + quote_ident(tables::kSnapshotMembers) + " WHERE " +
          qualified_eq(tables::kSnapshotMembers, "parent_version_id") + ")",
      {std::string(version_id)}};
  auto n = one<int64_t>(conn, q, first_int64);
  if (!n) return std::unexpected(n.error());
  return *n != 0;
}

// Stores all members or none of them: the rows share one transaction, so a snapshot is never left
// half written. An empty list opens and commits an empty transaction and returns 0.
SqlResult<int64_t> insert_snapshot_members(
    Connection& conn, const std::vector<ArtifactVersionSnapshotMemberRow>& rows) {
  auto tx = Transaction::begin(conn);
  if (!tx) return std::unexpected(tx.error());
  int64_t total = 0;
  for (const auto& r : rows) {
    InsertValues v;
    v.add("id", r.id)
        .add("parent_version_id", r.parent_version_id)
        .add("member_artifact_id", r.member_artifact_id)
        .add("member_version_id", r.member_version_id)
        .add("created_at", timestamp_value(r.created_at));
    auto n = execute(conn, insert_query(InsertMode::Plain, tables::kSnapshotMembers, std::move(v)));
    // The rollback's own result is dropped on purpose, so that the caller sees the insert error
    // that caused it.
    if (!n) {
      (void)tx->rollback();
      return std::unexpected(n.error());
    }
    total += *n;
  }
  // The total is returned only after the commit succeeds; until then none of the counted rows is
  // durable.
  if (auto c = tx->commit(); !c) return std::unexpected(c.error());
  return total;
}

// Matches live artifacts only, so the path of an archived artifact counts as free here.
// query_artifact_by_project_and_path is the variant that also sees archived ones.
SqlResult<ProjectArtifactRow> find_active_artifact_by_path(Connection& conn,
                                                           std::string_view project_id,
                                                           std::string_view path) {
  Query q{"SELECT " + artifact_columns() + " FROM " + quote_ident(tables::kProjectArtifacts) +
              " WHERE ((" + qualified_eq(tables::kProjectArtifacts, "project_id") + " AND " +
              qualified_eq(tables::kProjectArtifacts, "path") + ") AND (" +
              qualified(tables::kProjectArtifacts, "archived_at") + " IS NULL))",
          {std::string(project_id), std::string(path)}};
  limit_one(q);
  return one<ProjectArtifactRow>(conn, q, read_project_artifact_row);
}

SqlResult<int64_t> insert_project_artifact(Connection& conn, const ProjectArtifactRow& row) {
  return execute(conn, insert_project_artifacts_sql(row));
}

// Links the highest-numbered event of this artifact and version that has no step yet. Events that
// already have a step are left alone, so a repeated call does not overwrite a link, though it may
// fill in an older event that is still empty.
SqlResult<void> backfill_version_event_step_id(Connection& conn, std::string_view artifact_id,
                                               std::string_view version_id,
                                               std::string_view step_id) {
  // One statement, which takes the write lock before it reads and so waits for it (the busy
  // time-out) like every other write. A read whose statement stays open and a write after it
  // would be a read transaction that must become a write one: once another connection had
  // committed meanwhile, SQLite would refuse that at once with "database is locked", and the
  // version would lose the link to its step.
  Query pick{"SELECT " + qualified(tables::kVersionEvents, "id") + " FROM " +
                 quote_ident(tables::kVersionEvents) + " WHERE (" +
                 qualified_eq(tables::kVersionEvents, "artifact_id") + " AND " +
                 qualified_eq(tables::kVersionEvents, "version_id") + " AND (" +
                 qualified(tables::kVersionEvents, "step_id") + " IS NULL)) ORDER BY " +
                 qualified(tables::kVersionEvents, "version_number") + " DESC",
             {std::string(artifact_id), std::string(version_id)}};
  // The limit belongs to the inner SELECT, so it is added before that text is embedded in the
  // UPDATE.
  limit_one(pick);
  // The step id comes first because SET stands before the subquery in the final text. The full
  // bind order is step id, artifact id, version id, then the limit of 1.
  std::vector<Value> binds{std::string(step_id)};
  for (auto& b : pick.binds) binds.push_back(std::move(b));
  auto n =
      execute(conn, Query{"UPDATE " + quote_ident(tables::kVersionEvents) + " SET " +
                              quote_ident("step_id") + " = ? WHERE " +
                              qualified(tables::kVersionEvents, "id") + " = (" + pick.sql + ")",
                          std::move(binds)});
  // The count of changed rows is not passed on. When no event qualifies, the subquery yields NULL,
  // `id = NULL` matches nothing, and the call still succeeds.
  if (!n) return std::unexpected(n.error());
  return {};
}

// Does not test archived_at, so an archived artifact at this path is a match.
SqlResult<ProjectArtifactRow> query_artifact_by_project_and_path(Connection& conn,
                                                                 std::string_view project_id,
                                                                 std::string_view path) {
  Query q{"SELECT " + artifact_columns() + " FROM " + quote_ident(tables::kProjectArtifacts) +
              " WHERE (" + qualified_eq(tables::kProjectArtifacts, "project_id") + " AND " +
              qualified_eq(tables::kProjectArtifacts, "path") + ")",
          {std::string(project_id), std::string(path)}};
  limit_one(q);
  return one<ProjectArtifactRow>(conn, q, read_project_artifact_row);
}

// Same choice of event as query_latest_version_id, but gives the whole event. No events is a
// not-found error; load_artifact_version with "latest" reports that case as an empty optional.
SqlResult<ArtifactVersionEventRow> query_latest_artifact_event(Connection& conn,
                                                               std::string_view artifact_id) {
  Query q{"SELECT " + event_columns() + " FROM " + quote_ident(tables::kVersionEvents) + " WHERE " +
              qualified_eq(tables::kVersionEvents, "artifact_id") + " ORDER BY " +
              qualified(tables::kVersionEvents, "version_number") + " DESC",
          {std::string(artifact_id)}};
  limit_one(q);
  return one<ArtifactVersionEventRow>(conn, q, read_version_event_row);
}

SqlResult<ProjectArtifactVersionRow> query_artifact_version_by_id(Connection& conn,
                                                                  std::string_view version_id) {
  Query q{"SELECT " + version_columns() + " FROM " + quote_ident(tables::kArtifactVersions) +
              " WHERE " + qualified_eq(tables::kArtifactVersions, "id"),
          {std::string(version_id)}};
  limit_one(q);
  return one<ProjectArtifactVersionRow>(conn, q, read_artifact_version_row);
}

// Lists the stored version rows, not the events, in no defined order. An unknown artifact gives an
// empty vector, which query_artifact_kind checks for.
SqlResult<std::vector<std::string>> query_version_ids(Connection& conn,
                                                      std::string_view artifact_id) {
  Query q{"SELECT " + qualified(tables::kArtifactVersions, "id") + " FROM " +
              quote_ident(tables::kArtifactVersions) + " WHERE " +
              qualified_eq(tables::kArtifactVersions, "artifact_id"),
          {std::string(artifact_id)}};
  return all<std::string>(conn, q, first_text);
}

// Returns the content type of the newest output among all the listed versions, not the output
// itself. No output at all is a not-found error.
SqlResult<std::string> query_latest_output(Connection& conn,
                                           const std::vector<std::string>& version_ids) {
  // The ids as one bound list: an artifact may have more versions than SQLite binds values.
  Query q{"SELECT " + qualified(tables::kArtifactOutputs, "content_type") + " FROM " +
              quote_ident(tables::kArtifactOutputs) + " WHERE " +
              in_bound_list(qualified(tables::kArtifactOutputs, "artifact_version_id")),
          {bound_text_list(version_ids)}};
  // Newest is by run time across versions: if version 1 was run again after version 2, the output
  // of version 1 is the one chosen. This text must be added before limit_one, as LIMIT has to
  // follow ORDER BY.
  q.sql += " ORDER BY " + qualified(tables::kArtifactOutputs, "created_at") + " DESC";
  limit_one(q);
  // An output whose content_type is NULL becomes an empty string, which keeps it apart from the
  // not-found error for no output.
  return one<std::string>(conn, q, [](const Statement& st) -> SqlResult<std::string> {
    auto v = first_opt_text(st);
    if (!v) return std::unexpected(v.error());
    return v->value_or(std::string());
  });
}

// COUNT gives a row even when nothing matches, so an artifact that is absent or in another project
// is 0 rather than an error. Archived artifacts are counted.
SqlResult<int64_t> count_project_artifact(Connection& conn, std::string_view project_id,
                                          std::string_view artifact_id) {
  Query q{"SELECT COUNT(*) FROM " + quote_ident(tables::kProjectArtifacts) + " WHERE (" +
              qualified_eq(tables::kProjectArtifacts, "project_id") + " AND " +
              qualified_eq(tables::kProjectArtifacts, "id") + ")",
          {std::string(project_id), std::string(artifact_id)}};
  return one<int64_t>(conn, q, first_int64);
}

// Accepts an optional single sign followed by decimal digits only; spaces, empty text, a lone sign
// and values outside int32 give none. "+7" and "007" both give 7, while "7a" and "--7" give none.
std::optional<int32_t> parse_version_number(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulates in 64 bits so that the step before the range check cannot overflow: the largest
  // value carried over is 2147483648, and 2147483648 * 10 + 9 still fits easily.
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    // Leading zeros never overflow; past this bound neither sign fits.
    if (value > int64_t{INT32_MAX} + 1) return std::nullopt;
  }
  // The loop lets 2147483648 through because it is valid with a minus sign: "-2147483648" becomes
  // INT32_MIN here and is accepted, while "2147483648" is rejected by the next check.
  if (negative) value = -value;
  if (value > INT32_MAX || value < INT32_MIN) return std::nullopt;
  return static_cast<int32_t>(value);
}

// Resolves the version text a caller supplies: exactly "latest", or a number as
// parse_version_number reads it. A number that is well formed but not stored, such as "-3" when no
// event has it, runs the query and gives none.
SqlResult<std::optional<ArtifactVersionEventRow>> load_artifact_version(
    Connection& conn, std::string_view artifact_id, std::string_view version) {
  Query q;
  if (version == "latest") {
    q = Query{"SELECT " + event_columns() + " FROM " + quote_ident(tables::kVersionEvents) +
                  " WHERE " + qualified_eq(tables::kVersionEvents, "artifact_id") + " ORDER BY " +
                  qualified(tables::kVersionEvents, "version_number") + " DESC",
              {std::string(artifact_id)}};
  } else if (auto number = parse_version_number(version)) {
    q = Query{"SELECT " + event_columns() + " FROM " + quote_ident(tables::kVersionEvents) +
                  " WHERE (" + qualified_eq(tables::kVersionEvents, "artifact_id") + " AND " +
                  qualified_eq(tables::kVersionEvents, "version_number") + ")",
              {std::string(artifact_id), int64_t{*number}}};
  } else {
    // Text that is neither form is answered as "no such version" without running a statement, so
    // callers cannot tell it from an unused number.
    return std::optional<ArtifactVersionEventRow>();
  }
  limit_one(q);
  auto st = prepare(conn, q);
  if (!st) return std::unexpected(st.error());
  return fetch_optional<ArtifactVersionEventRow>(*st, read_version_event_row);
}

// Newest version number first. An artifact without events gives an empty list.
SqlResult<std::vector<ArtifactVersionEventRow>> list_artifact_version_events(
    Connection& conn, std::string_view artifact_id) {
  Query q{"SELECT " + event_columns() + " FROM " + quote_ident(tables::kVersionEvents) + " WHERE " +
              qualified_eq(tables::kVersionEvents, "artifact_id") + " ORDER BY " +
              qualified(tables::kVersionEvents, "version_number") + " DESC",
          {std::string(artifact_id)}};
  return all<ArtifactVersionEventRow>(conn, q, read_version_event_row);
}

// Derives the kind from the content type of the newest output over all of the artifact's versions,
// so it can change when any version is run again. Python is the fallback for an artifact with no
// versions, no outputs, or a content type not named below.
SqlResult<ArtifactKind> query_artifact_kind(Connection& conn, std::string_view artifact_id) {
  auto ids = query_version_ids(conn, artifact_id);
  if (!ids) return std::unexpected(ids.error());
  if (ids->empty()) return ArtifactKind::Python;
  auto content_type = query_latest_output(conn, *ids);
  if (!content_type) {
    // Only the missing output falls back to Python; other database errors are passed on, so a
    // failed read is not mistaken for a kind.
    if (is_not_found(content_type.error())) return ArtifactKind::Python;
    return std::unexpected(content_type.error());
  }
  // The two strings are compared exactly. The empty string that query_latest_output gives for a
  // NULL content type matches neither and ends as Python.
  if (*content_type == "result_flarn_app") return ArtifactKind::App;
  if (*content_type == "result_writeup") return ArtifactKind::Writeup;
  return ArtifactKind::Python;
}

// Gives path and code for each member of the parent version. Both joins are inner, so a member
// whose artifact or version row is gone is left out without an error. The version must also belong
// to the member's artifact, and that artifact to the given project. The version id is bound before
// the project id, following the WHERE clause. The parent's own file comes from
// load_version_own_file.
SqlResult<std::vector<SnapshotFileRow>> load_snapshot_member_files(Connection& conn,
                                                                   std::string_view project_id,
                                                                   std::string_view version_id) {
  Query q{"SELECT " + qualified(tables::kProjectArtifacts, "path") + ", " +
              qualified(tables::kArtifactVersions, "code") + " FROM " +
              quote_ident(tables::kSnapshotMembers) + " INNER JOIN " +
              quote_ident(tables::kProjectArtifacts) + " ON (" +
              qualified(tables::kProjectArtifacts, "id") + " = " +
              qualified(tables::kSnapshotMembers, "member_artifact_id") + ") INNER JOIN " +
              quote_ident(tables::kArtifactVersions) + " ON ((" +
              qualified(tables::kArtifactVersions, "id") + " = " +
              qualified(tables::kSnapshotMembers, "member_version_id") + ") AND (" +
              qualified(tables::kArtifactVersions, "artifact_id") + " = " +
              qualified(tables::kSnapshotMembers, "member_artifact_id") + ")) WHERE (" +
              qualified_eq(tables::kSnapshotMembers, "parent_version_id") + " AND " +
              qualified_eq(tables::kProjectArtifacts, "project_id") + ")",
          {std::string(version_id), std::string(project_id)}};
  return all<SnapshotFileRow>(conn, q, read_snapshot_file_row);
}

// Reads the file of the version itself, with its path taken from the artifact that owns it. A
// version that is unknown or belongs to another project gives an empty optional, not an error.
SqlResult<std::optional<SnapshotFileRow>> load_version_own_file(Connection& conn,
                                                                std::string_view project_id,
                                                                std::string_view version_id) {
  Query q{"SELECT " + qualified(tables::kProjectArtifacts, "path") + ", " +
              qualified(tables::kArtifactVersions, "code") + " FROM " +
              quote_ident(tables::kArtifactVersions) + " INNER JOIN " +
              quote_ident(tables::kProjectArtifacts) + " ON (" +
              qualified(tables::kProjectArtifacts, "id") + " = " +
              qualified(tables::kArtifactVersions, "artifact_id") + ") WHERE (" +
              qualified_eq(tables::kArtifactVersions, "id") + " AND " +
              qualified_eq(tables::kProjectArtifacts, "project_id") + ")",
          {std::string(version_id), std::string(project_id)}};
  limit_one(q);
  auto st = prepare(conn, q);
  if (!st) return std::unexpected(st.error());
  return fetch_optional<SnapshotFileRow>(*st, read_snapshot_file_row);
}

}  // namespace kestrin::db
