#include "db/artifacts.hpp"

namespace kestrin::db {
namespace {

constexpr std::string_view kArtifacts = "project_artifacts";
constexpr std::string_view kVersions = "project_artifact_versions";
constexpr std::string_view kEvents = "artifact_version_events";

InsertValues artifact_values(const ProjectArtifactRow& r) {
  InsertValues v;
  v.add("id", r.id)
      .add("project_id", r.project_id)
      .add("path", r.path)
      .add("created_at", timestamp_value(r.created_at))
      .add_opt("archived_at", r.archived_at);
  return v;
}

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
  return insert_query(InsertMode::Plain, kArtifacts, artifact_values(row));
}
Query insert_or_ignore_project_artifacts_sql(const ProjectArtifactRow& row) {
  return insert_query(InsertMode::OrIgnore, kArtifacts, artifact_values(row));
}
Query insert_artifact_versions_sql(const ProjectArtifactVersionRow& row) {
  return insert_query(InsertMode::Plain, kVersions, version_values(row));
}
Query insert_or_ignore_artifact_versions_sql(const ProjectArtifactVersionRow& row) {
  return insert_query(InsertMode::OrIgnore, kVersions, version_values(row));
}
Query insert_version_events_sql(const ArtifactVersionEventRow& row) {
  return insert_query(InsertMode::Plain, kEvents, event_values(row));
}
Query insert_or_ignore_version_events_sql(const ArtifactVersionEventRow& row) {
  return insert_query(InsertMode::OrIgnore, kEvents, event_values(row));
}

Query select_project_artifacts_by_path_sql(std::string_view project_id) {
  return Query{
      "SELECT " +
          qualified_list(kArtifacts, {"id", "project_id", "path", "created_at", "archived_at"}) +
          " FROM " + quote_ident(kArtifacts) + " WHERE ((" + qualified(kArtifacts, "project_id") +
          " = ?) AND (" + qualified(kArtifacts, "archived_at") + " IS NULL)) ORDER BY " +
          qualified(kArtifacts, "path") + " ASC",
      {std::string(project_id)}};
}

Query select_latest_event_version_sql(std::string_view artifact_id) {
  return Query{"SELECT " + qualified(kEvents, "version_number") + " FROM " + quote_ident(kEvents) +
                   " WHERE (" + qualified(kEvents, "artifact_id") + " = ?) ORDER BY " +
                   qualified(kEvents, "version_number") + " DESC LIMIT ?",
               {std::string(artifact_id), int64_t{1}}};
}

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

SqlResult<std::vector<ProjectArtifactRow>> load_live_project_artifacts(
    Connection& conn, std::string_view project_id) {
  auto st = prepare(conn, select_project_artifacts_by_path_sql(project_id));
  if (!st) return std::unexpected(st.error());
  return collect_rows<ProjectArtifactRow>(*st, read_project_artifact_row);
}

SqlResult<std::optional<int32_t>> load_latest_event_version(Connection& conn,
                                                            std::string_view artifact_id) {
  auto st = prepare(conn, select_latest_event_version_sql(artifact_id));
  if (!st) return std::unexpected(st.error());
  return fetch_optional<int32_t>(*st,
                                 [](const Statement& s) { return int32_col(s, "version_number"); });
}

}  // namespace kestrin::db
