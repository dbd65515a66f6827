/*
 * Reads classic projects, their data view links and dataviews, and deletes a classic project
 * together with the rows that hang off it. Most operations come in pairs: a function that builds
 * the statement with its binds, and one that prepares it and decodes the rows with a reader that
 * must match the select list. Lookups of a single record report a missing row as an empty
 * optional, apart from errors. The removal is the one operation here that opens a transaction,
 * because it spans several tables whose ids have to be collected before the first delete.
 * Component counts run on the project's own connection, not the one that holds the project rows.
 */
#include "db/classic_projects.hpp"

#include "db/research_steps.hpp"
#include "db/table_names.hpp"

namespace kestrin::db {
namespace {

// Each name asked for here has to stay in the select list of select_dataview_sql, the one query
// this reader is used with.
SqlResult<DataviewRow> read_dataview_row(const Statement& st) {
  DataviewRow row;
  KESTRIN_DB_READ(row.id, st.text_col("id"));
  KESTRIN_DB_READ(row.key, st.text_col("key"));
  KESTRIN_DB_READ(row.conversation_id, st.text_col("conversation_id"));
  KESTRIN_DB_READ(row.name, st.text_col("name"));
  KESTRIN_DB_READ(row.created_at, timestamp_col(st, "created_at"));
  KESTRIN_DB_READ(row.updated_at, timestamp_col(st, "updated_at"));
  KESTRIN_DB_READ(row.code_updated_at, opt_timestamp_col(st, "code_updated_at"));
  KESTRIN_DB_READ(row.spec, st.text_col("spec"));
  KESTRIN_DB_READ(row.code, st.text_col("code"));
  KESTRIN_DB_READ(row.working_code, st.text_col("working_code"));
  KESTRIN_DB_READ(row.credentials, st.opt_text_col("credentials"));
  KESTRIN_DB_READ(row.artifact_id, st.opt_text_col("artifact_id"));
  KESTRIN_DB_READ(row.use_duckdb, st.bool_col("use_duckdb"));
  KESTRIN_DB_READ(row.data_connection_id, st.opt_text_col("data_connection_id"));
  return row;
}

// Reads by position, unlike the other readers here: the query selects the id of two tables, so the
// name "id" would be ambiguous. Positions 0, 1 and 2 are artifact id, version id and code, and
// must follow the order in select_project_version_codes_sql.
SqlResult<ProjectVersionCode> read_project_version_code(const Statement& st) {
  ProjectVersionCode row;
  row.artifact_id = st.get_text(0);
  row.version_id = st.get_text(1);
  // For a NULL code the field keeps its default value.
  if (!st.is_null(2)) row.code = st.get_text(2);
  return row;
}

// Keeps two outcomes apart for the caller: an error means the lookup failed, an empty optional
// means it ran and matched no row.
template <class T, class F>
SqlResult<std::optional<T>> load_optional(Connection& conn, const Query& q, F read) {
  auto st = prepare(conn, q);
  if (!st) return std::unexpected(st.error());
  return fetch_optional<T>(*st, read);
}

}  // namespace

// Shared by the three data view selects, all of which are decoded by read_project_data_view_row;
// change the list and that reader together.
std::string project_data_view_columns_sql() {
  return qualified_list(tables::kClassicDataViews,
                        {"id", "project_id", "data_view_id", "created_at"});
}

std::string classic_project_columns_sql() {
  return qualified_list(
      tables::kClassicProjects,
      {"id", "name", "description", "original_data_filename", "outline_components_created", "tags",
       "created_at", "updated_at", "team_id", "created_by"});
}

// Most recently updated project first. Projects with the same updated_at have no defined order
// among themselves.
Query select_classic_projects_sql() {
  return Query{"SELECT " + classic_project_columns_sql() + " FROM " +
                   quote_ident(tables::kClassicProjects) + " ORDER BY " +
                   qualified(tables::kClassicProjects, "updated_at") + " DESC",
               {}};
}

Query select_classic_project_by_id_sql(std::string_view project_id) {
  return Query{"SELECT " + classic_project_columns_sql() + " FROM " +
                   quote_ident(tables::kClassicProjects) + " WHERE (" +
                   qualified(tables::kClassicProjects, "id") + " = ?)",
               {std::string(project_id)}};
}

// With no ORDER BY, the database decides which link counts as first when a project has several.
// The limit is a bound value too, so the binds must stay in the order project id, then 1.
Query select_first_project_data_view_sql(std::string_view project_id) {
  return Query{"SELECT " + project_data_view_columns_sql() + " FROM " +
                   quote_ident(tables::kClassicDataViews) + " WHERE (" +
                   qualified(tables::kClassicDataViews, "project_id") + " = ?) LIMIT ?",
               {std::string(project_id), int64_t{1}}};
}

Query select_dataview_sql(std::string_view dataview_id) {
  return Query{
      "SELECT " +
          qualified_list(tables::kClassicDataviews,
                         {"id", "key", "conversation_id", "name", "created_at", "updated_at",
                          "code_updated_at", "spec", "code", "working_code", "credentials",
                          "artifact_id", "use_duckdb", "data_connection_id"}) +
          " FROM " + quote_ident(tables::kClassicDataviews) + " WHERE (" +
          qualified(tables::kClassicDataviews, "id") + " = ?) LIMIT ?",
      {std::string(dataview_id), int64_t{1}}};
}

// The inner join gives one row per version: an artifact with three versions yields three rows with
// the same artifact id, and one without versions yields none. The only filter is the project, so
// archived artifacts are included.
Query select_project_version_codes_sql(std::string_view research_project_id) {
  return Query{"SELECT " + qualified(tables::kProjectArtifacts, "id") + ", " +
                   qualified(tables::kArtifactVersions, "id") + ", " +
                   qualified(tables::kArtifactVersions, "code") + " FROM " +
                   quote_ident(tables::kProjectArtifacts) + " INNER JOIN " +
                   quote_ident(tables::kArtifactVersions) + " ON " +
                   qualified(tables::kArtifactVersions, "artifact_id") + " = " +
                   qualified(tables::kProjectArtifacts, "id") + " WHERE (" +
                   qualified(tables::kProjectArtifacts, "project_id") + " = ?)",
               {std::string(research_project_id)}};
}

Query delete_snapshot_members_sql(std::string_view parent_version_id) {
  return Query{"DELETE FROM " + quote_ident(tables::kSnapshotMembers) + " WHERE (" +
                   qualified(tables::kSnapshotMembers, "parent_version_id") + " = ?)",
               {std::string(parent_version_id)}};
}

// Builds one placeholder per id, so two ids end in IN (?, ?) with two binds in the same order. A
// repeated id adds a placeholder but does not repeat the matching rows.
Query select_project_data_views_sql(const std::vector<std::string>& project_ids) {
  Query q{"SELECT " + project_data_view_columns_sql() + " FROM " +
              quote_ident(tables::kClassicDataViews) + " WHERE ",
          {}};
  // The text depends on how many ids there are.
  q.cacheable = false;
  // An empty list becomes a condition that is false for every row, so the statement stays valid
  // and selects nothing instead of dropping the filter and returning all links.
  if (project_ids.empty()) {
    q.sql += "(1=0)";
    return q;
  }
  q.sql += "(" + qualified(tables::kClassicDataViews, "project_id") + " IN (";
  for (size_t i = 0; i < project_ids.size(); ++i) {
    q.sql += i == 0 ? "?" : ", ?";
    q.binds.emplace_back(project_ids[i]);
  }
  q.sql += "))";
  return q;
}

// Needs no id list, so its text is constant. The subquery leaves out links whose project_id has no
// row in the projects table.
Query select_all_project_data_views_sql() {
  return Query{"SELECT " + project_data_view_columns_sql() + " FROM " +
                   quote_ident(tables::kClassicDataViews) + " WHERE (" +
                   qualified(tables::kClassicDataViews, "project_id") + " IN (SELECT " +
                   qualified(tables::kClassicProjects, "id") + " FROM " +
                   quote_ident(tables::kClassicProjects) + "))",
               {}};
}

Query count_components_by_key_sql(std::string_view key) {
  return Query{"SELECT COUNT(*) FROM " + quote_ident(tables::kClassicComponents) + " WHERE (" +
                   qualified(tables::kClassicComponents, "key") + " = ?)",
               {std::string(key)}};
}

SqlResult<ClassicProject> read_classic_project_row(const Statement& st) {
  ClassicProject row;
  KESTRIN_DB_READ(row.id, st.text_col("id"));
  KESTRIN_DB_READ(row.name, st.text_col("name"));
  KESTRIN_DB_READ(row.description, st.text_col("description"));
  KESTRIN_DB_READ(row.original_data_filename, st.opt_text_col("original_data_filename"));
  KESTRIN_DB_READ(row.outline_components_created, st.bool_col("outline_components_created"));
  KESTRIN_DB_READ(row.tags, st.text_col("tags"));
  KESTRIN_DB_READ(row.created_at, timestamp_col(st, "created_at"));
  KESTRIN_DB_READ(row.updated_at, timestamp_col(st, "updated_at"));
  KESTRIN_DB_READ(row.team_id, st.opt_text_col("team_id"));
  KESTRIN_DB_READ(row.created_by, st.opt_text_col("created_by"));
  return row;
}

SqlResult<ProjectDataViewRow> read_project_data_view_row(const Statement& st) {
  ProjectDataViewRow row;
  KESTRIN_DB_READ(row.id, st.text_col("id"));
  KESTRIN_DB_READ(row.project_id, st.text_col("project_id"));
  KESTRIN_DB_READ(row.data_view_id, st.text_col("data_view_id"));
  KESTRIN_DB_READ(row.created_at, timestamp_col(st, "created_at"));
  return row;
}

SqlResult<std::optional<ClassicProject>> load_classic_project(Connection& conn,
                                                              std::string_view project_id) {
  return load_optional<ClassicProject>(conn, select_classic_project_by_id_sql(project_id),
                                       read_classic_project_row);
}

SqlResult<std::optional<ProjectDataViewRow>> load_first_project_data_view(
    Connection& conn, std::string_view project_id) {
  return load_optional<ProjectDataViewRow>(conn, select_first_project_data_view_sql(project_id),
                                           read_project_data_view_row);
}

SqlResult<std::optional<DataviewRow>> load_dataview(Connection& conn, std::string_view id) {
  return load_optional<DataviewRow>(conn, select_dataview_sql(id), read_dataview_row);
}

SqlResult<std::vector<ProjectVersionCode>> load_project_version_codes(
    Connection& conn, std::string_view research_project_id) {
  auto st = prepare(conn, select_project_version_codes_sql(research_project_id));
  if (!st) return std::unexpected(st.error());
  return collect_rows<ProjectVersionCode>(*st, read_project_version_code);
}

// Opens no transaction of its own; a caller that replaces the members has to group this delete
// with its inserts.
SqlResult<int64_t> delete_snapshot_members(Connection& conn, std::string_view parent_version_id) {
  return execute(conn, delete_snapshot_members_sql(parent_version_id));
}

// Works in three stages inside one transaction: collect the data view and conversation ids, delete
// the dependent rows, then delete the project itself. Each error returns before the commit, so a
// partial removal is never committed.
SqlResult<RemovedClassicRows> remove_classic_project_rows(Connection& conn,
                                                          std::string_view project_id) {
  auto tx = Transaction::begin(conn);
  if (!tx) return std::unexpected(tx.error());
  const std::string id(project_id);
  RemovedClassicRows removed;
  // Runs a query that selects a single text column and gathers its values; used for both id lists
  // below.
  auto texts = [&](const Query& q) -> SqlResult<std::vector<std::string>> {
    auto st = prepare(conn, q);
    if (!st) return std::unexpected(st.error());
    return collect_text_column_rows(*st);
  };
  // The link rows are the only path from the project to its dataviews, so their ids must be read
  // before the deletes remove them.
  auto views = texts(Query{"SELECT " + qualified(tables::kClassicDataViews, "data_view_id") +
                               " FROM " + quote_ident(tables::kClassicDataViews) + " WHERE (" +
                               qualified(tables::kClassicDataViews, "project_id") + " = ?)",
                           {id}});
  if (!views) return std::unexpected(views.error());
  removed.data_view_ids = std::move(*views);
  // Built from removed.data_view_ids, because views has just been moved from. The whole list is a
  // single bound value, so the SQL text is the same for any number of ids.
  const Value view_list = bound_text_list(removed.data_view_ids);
  // The conversation ids are stored on the dataview rows, which are deleted below, so this read
  // has to come first as well.
  auto conversations =
      texts(Query{"SELECT " + qualified(tables::kClassicDataviews, "conversation_id") + " FROM " +
                      quote_ident(tables::kClassicDataviews) + " WHERE " +
                      in_bound_list(qualified(tables::kClassicDataviews, "id")),
                  {view_list}});
  if (!conversations) return std::unexpected(conversations.error());
  const Value conversation_list = bound_text_list(*conversations);
  auto in_list = [](std::string_view table, std::string_view column, const Value& list) {
    return Query{
        "DELETE FROM " + quote_ident(table) + " WHERE " + in_bound_list(qualified(table, column)),
        {list}};
  };
  // Order matters: links go before the dataviews they name, and artifacts, summaries and messages
  // before the conversations they belong to. No row is left pointing at a deleted one along the
  // way, which enforced foreign keys would reject.
  const Query deletes[] = {
      Query{"DELETE FROM " + quote_ident(tables::kClassicDataViews) + " WHERE (" +
                qualified(tables::kClassicDataViews, "project_id") + " = ?)",
            {id}},
      in_list(tables::kClassicDataviews, "id", view_list),
      in_list("conversation_artifacts", "conversation_id", conversation_list),
      in_list("conversation_summaries", "conversation_id", conversation_list),
      in_list("conversation_messages", "conversation_id", conversation_list),
      in_list("conversations", "id", conversation_list),
  };
  for (const auto& q : deletes) {
    if (auto r = execute(conn, q); !r) return std::unexpected(r.error());
  }
  // Kept out of the list above because its row count is needed, and run last because the link rows
  // refer to the project.
  auto projects =
      execute(conn, Query{"DELETE FROM " + quote_ident(tables::kClassicProjects) + " WHERE (" +
                              qualified(tables::kClassicProjects, "id") + " = ?)",
                          {id}});
  if (!projects) return std::unexpected(projects.error());
  // An unknown project id is no error: the flag stays false and the transaction is still
  // committed, along with any leftover links deleted for that id.
  removed.project_deleted = *projects > 0;
  // The ids are handed back only after the commit succeeds, so a caller never acts on a removal
  // that did not take effect.
  if (auto committed = tx->commit(); !committed) return std::unexpected(committed.error());
  return removed;
}

SqlResult<std::vector<ClassicProject>> load_classic_projects(Connection& conn) {
  auto st = prepare(conn, select_classic_projects_sql());
  if (!st) return std::unexpected(st.error());
  return collect_rows<ClassicProject>(*st, read_classic_project_row);
}

// An empty id list still runs a statement, the one whose condition is always false, so callers
// need no special case for it.
SqlResult<std::vector<ProjectDataViewRow>> load_project_data_views(
    Connection& conn, const std::vector<std::string>& project_ids) {
  auto st = prepare(conn, select_project_data_views_sql(project_ids));
  if (!st) return std::unexpected(st.error());
  return collect_rows<ProjectDataViewRow>(*st, read_project_data_view_row);
}

SqlResult<std::vector<ProjectDataViewRow>> load_all_project_data_views(Connection& conn) {
  auto st = prepare(conn, select_all_project_data_views_sql());
  if (!st) return std::unexpected(st.error());
  return collect_rows<ProjectDataViewRow>(*st, read_project_data_view_row);
}

// COUNT(*) without grouping returns exactly one row even when no component has the key, so
// fetch_one fits and the result is then 0.
SqlResult<int64_t> count_components_by_key(Connection& project_conn, std::string_view key) {
  auto st = prepare(project_conn, count_components_by_key_sql(key));
  if (!st) return std::unexpected(st.error());
  return fetch_one<int64_t>(*st, first_int64);
}

}  // namespace kestrin::db
