#include "db/classic_projects.hpp"

namespace kestrin::db {
namespace {

constexpr std::string_view kProject = "project";
constexpr std::string_view kDataViews = "project_data_views";
constexpr std::string_view kComponents = "component_metadata";

}  // namespace

std::string project_data_view_columns_sql() {
  return qualified_list(kDataViews, {"id", "project_id", "data_view_id", "created_at"});
}

Query select_classic_projects_sql() {
  return Query{"SELECT " +
                   qualified_list(kProject, {"id", "name", "description", "original_data_filename",
                                             "outline_components_created", "tags", "created_at",
                                             "updated_at", "team_id", "created_by"}) +
                   " FROM " + quote_ident(kProject) + " ORDER BY " +
                   qualified(kProject, "updated_at") + " DESC",
               {}};
}

Query select_project_data_views_sql(const std::vector<std::string>& project_ids) {
  Query q{
      "SELECT " + project_data_view_columns_sql() + " FROM " + quote_ident(kDataViews) + " WHERE ",
      {}};
  // The text depends on how many ids there are.
  q.cacheable = false;
  if (project_ids.empty()) {
    q.sql += "(1=0)";
    return q;
  }
  q.sql += "(" + qualified(kDataViews, "project_id") + " IN (";
  for (size_t i = 0; i < project_ids.size(); ++i) {
    q.sql += i == 0 ? "?" : ", ?";
    q.binds.emplace_back(project_ids[i]);
  }
  q.sql += "))";
  return q;
}

Query select_all_project_data_views_sql() {
  return Query{"SELECT " + project_data_view_columns_sql() + " FROM " + quote_ident(kDataViews) +
                   " WHERE (" + qualified(kDataViews, "project_id") + " IN (SELECT " +
                   qualified(kProject, "id") + " FROM " + quote_ident(kProject) + "))",
               {}};
}

Query count_components_by_key_sql(std::string_view key) {
  return Query{"SELECT COUNT(*) FROM " + quote_ident(kComponents) + " WHERE (" +
                   qualified(kComponents, "key") + " = ?)",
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

SqlResult<std::vector<ClassicProject>> load_classic_projects(Connection& conn) {
  auto st = prepare(conn, select_classic_projects_sql());
  if (!st) return std::unexpected(st.error());
  return collect_rows<ClassicProject>(*st, read_classic_project_row);
}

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

SqlResult<int64_t> count_components_by_key(Connection& project_conn, std::string_view key) {
  auto st = prepare(project_conn, count_components_by_key_sql(key));
  if (!st) return std::unexpected(st.error());
  return fetch_one<int64_t>(*st, first_int64);
}

}  // namespace kestrin::db
