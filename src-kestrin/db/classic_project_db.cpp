/*
 * Turns rows of a classic project's database into plain records. Each load function builds its
 * SELECT, passes it with the matching row reader to one shared template, and gets back either a
 * vector of records or an error. Builders and readers are tied together by column name: whatever a
 * reader asks for has to be in the select list of the query it is paired with. Nothing is kept
 * between calls, and the caller supplies the connection each time.
 */
#include "db/classic_project_db.hpp"

#include "db/table_names.hpp"

namespace kestrin::db {
namespace {

// Decodes the rows of both component listings, the full one and the one by type. Both take their
// columns from component_metadata_columns_sql, so a new field needs a change there and here.
SqlResult<ComponentMetadataRow> read_component_metadata_row(const Statement& st) {
  ComponentMetadataRow row;
  KESTRIN_DB_READ(row.id, st.text_col("id"));
  KESTRIN_DB_READ(row.preview_version_id, st.opt_text_col("preview_version_id"));
  KESTRIN_DB_READ(row.key, st.text_col("key"));
  KESTRIN_DB_READ(row.type, st.text_col("type"));
  KESTRIN_DB_READ(row.code_path, st.text_col("code_path"));
  KESTRIN_DB_READ(row.working_code, st.text_col("working_code"));
  KESTRIN_DB_READ(row.working_prompt, st.text_col("working_prompt"));
  KESTRIN_DB_READ(row.generation_status, st.text_col("generation_status"));
  return row;
}

SqlResult<ComponentVersionRow> read_component_version_row(const Statement& st) {
  ComponentVersionRow row;
  KESTRIN_DB_READ(row.id, st.text_col("id"));
  KESTRIN_DB_READ(row.edit_id, st.text_col("edit_id"));
  // The field is 32 bits wide while an SQLite integer can hold 64, hence the int32 helper instead
  // of a plain integer read.
  KESTRIN_DB_READ(row.order_number, int32_col(st, "order_number"));
  KESTRIN_DB_READ(row.component_id, st.text_col("component_id"));
  KESTRIN_DB_READ(row.project_id, st.text_col("project_id"));
  KESTRIN_DB_READ(row.code, st.text_col("code"));
  KESTRIN_DB_READ(row.prompt, st.text_col("prompt"));
  KESTRIN_DB_READ(row.spec, st.text_col("spec"));
  KESTRIN_DB_READ(row.name, st.text_col("name"));
  KESTRIN_DB_READ(row.edit_type, st.text_col("edit_type"));
  KESTRIN_DB_READ(row.label, st.opt_text_col("label"));
  KESTRIN_DB_READ(row.created_at, timestamp_col(st, "created_at"));
  KESTRIN_DB_READ(row.updated_at, timestamp_col(st, "updated_at"));
  KESTRIN_DB_READ(row.code_updated_at, opt_timestamp_col(st, "code_updated_at"));
  return row;
}

SqlResult<DeploymentRow> read_deployment_row(const Statement& st) {
  DeploymentRow row;
  KESTRIN_DB_READ(row.id, st.text_col("id"));
  KESTRIN_DB_READ(row.app_id, st.text_col("app_id"));
  KESTRIN_DB_READ(row.platform, st.text_col("platform"));
  KESTRIN_DB_READ(row.host, st.opt_text_col("host"));
  KESTRIN_DB_READ(row.slug, st.opt_text_col("slug"));
  KESTRIN_DB_READ(row.created_at, timestamp_col(st, "created_at"));
  KESTRIN_DB_READ(row.updated_at, timestamp_col(st, "updated_at"));
  return row;
}

// T appears only in the result, so callers name it, while F is deduced from the reader. An error
// from prepare is passed on before any row is read. The query may be a temporary, since the rows
// are collected before this call returns.
template <class T, class F>
SqlResult<std::vector<T>> load_all(Connection& conn, const Query& q, F read) {
  auto st = prepare(conn, q);
  if (!st) return std::unexpected(st.error());
  return collect_rows<T>(*st, read);
}

}  // namespace

std::string component_metadata_columns_sql() {
  return qualified_list(tables::kClassicComponents,
                        {"id", "preview_version_id", "key", "type", "code_path", "working_code",
                         "working_prompt", "generation_status"});
}

Query select_component_metadata_sql() {
  return Query{"SELECT " + component_metadata_columns_sql() + " FROM " +
                   quote_ident(tables::kClassicComponents),
               {}};
}

// The type travels as a bound value and never becomes part of the SQL text: for "chart" the
// condition stays = ? and the single bind is "chart". Quotes in the value therefore need no
// escaping.
Query select_components_of_type_sql(std::string_view type) {
  return Query{"SELECT " + component_metadata_columns_sql() + " FROM " +
                   quote_ident(tables::kClassicComponents) + " WHERE (" +
                   qualified(tables::kClassicComponents, "type") + " = ?)",
               {std::string(type)}};
}

// There is no filter, so the versions of all components arrive in one result; component_id tells
// them apart and order_number is left for the caller to sort by.
Query select_component_versions_sql() {
  return Query{"SELECT " +
                   qualified_list(tables::kClassicComponentVersions,
                                  {"id", "edit_id", "order_number", "component_id", "project_id",
                                   "code", "prompt", "spec", "name", "edit_type", "label",
                                   "created_at", "updated_at", "code_updated_at"}) +
                   " FROM " + quote_ident(tables::kClassicComponentVersions),
               {}};
}

Query select_classic_deployments_sql() {
  return Query{
      "SELECT " +
          qualified_list(tables::kClassicDeployments,
                         {"id", "app_id", "platform", "host", "slug", "created_at", "updated_at"}) +
          " FROM " + quote_ident(tables::kClassicDeployments),
      {}};
}

SqlResult<std::vector<ComponentMetadataRow>> load_component_metadata(Connection& project_conn) {
  return load_all<ComponentMetadataRow>(project_conn, select_component_metadata_sql(),
                                        read_component_metadata_row);
}

SqlResult<std::vector<ComponentMetadataRow>> load_components_of_type(Connection& project_conn,
                                                                     std::string_view type) {
  return load_all<ComponentMetadataRow>(project_conn, select_components_of_type_sql(type),
                                        read_component_metadata_row);
}

SqlResult<std::vector<ComponentVersionRow>> load_component_versions(Connection& project_conn) {
  return load_all<ComponentVersionRow>(project_conn, select_component_versions_sql(),
                                       read_component_version_row);
}

SqlResult<std::vector<DeploymentRow>> load_classic_deployments(Connection& project_conn) {
  return load_all<DeploymentRow>(project_conn, select_classic_deployments_sql(),
                                 read_deployment_row);
}

}  // namespace kestrin::db
