#include "db/artifact_list.hpp"

#include "db/table_names.hpp"

namespace kestrin::db {
namespace {

std::string col(std::string_view table, std::string_view column) {
  return qualified(table, column);
}

}  // namespace

SqlResult<std::optional<std::string>> query_project_team_id(Connection& conn,
                                                            std::string_view project_id) {
  Query q{"SELECT " + col(tables::kResearchProjects, "team_id") + " FROM " +
              quote_ident(tables::kResearchProjects) + " WHERE (" +
              col(tables::kResearchProjects, "id") + " = ?) LIMIT ?",
          {std::string(project_id), int64_t{1}}};
  auto st = prepare(conn, q);
  if (!st) return std::unexpected(st.error());
  auto row = fetch_optional<std::optional<std::string>>(
      *st, [](const Statement& s) { return s.opt_text_col("team_id"); });
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::string>();
  return std::move(**row);
}

SqlResult<std::vector<ProjectArtifactRow>> load_project_artifact_list(
    Connection& conn, std::string_view project_id, const ArtifactListFilter& filter) {
  Query q{"SELECT " +
              qualified_list(tables::kProjectArtifacts,
                             {"id", "project_id", "path", "created_at", "archived_at"}) +
              " FROM " + quote_ident(tables::kProjectArtifacts) + " WHERE (" +
              col(tables::kProjectArtifacts, "project_id") + " = ?)",
          {std::string(project_id)}};
  if (filter.session_id) {
    q.sql += " AND (" + col(tables::kProjectArtifacts, "id") + " IN (SELECT " +
             col(tables::kArtifactVersions, "artifact_id") + " FROM " +
             quote_ident(tables::kArtifactVersions) + " WHERE (" +
             col(tables::kArtifactVersions, "session_id") + " = ?)))";
    q.binds.emplace_back(*filter.session_id);
  }
  if (filter.search) {
    std::string pattern = "%" + *filter.search + "%";
    // The path, the code of any version, or the thumbnails of any output of any version.
    q.sql += " AND ((" + col(tables::kProjectArtifacts, "path") +
             " LIKE ?) OR EXISTS (SELECT 1 FROM " + quote_ident(tables::kArtifactVersions) +
             " WHERE (" + col(tables::kArtifactVersions, "artifact_id") + " = " +
             col(tables::kProjectArtifacts, "id") + ") AND (" +
             col(tables::kArtifactVersions, "code") + " LIKE ?)) OR EXISTS (SELECT 1 FROM " +
             quote_ident(tables::kArtifactVersions) + " INNER JOIN " +
             quote_ident(tables::kArtifactOutputs) + " ON (" +
             col(tables::kArtifactOutputs, "artifact_version_id") + " = " +
             col(tables::kArtifactVersions, "id") + ") WHERE (" +
             col(tables::kArtifactVersions, "artifact_id") + " = " +
             col(tables::kProjectArtifacts, "id") + ") AND (" +
             col(tables::kArtifactOutputs, "thumbnails_json") + " LIKE ?)))";
    q.binds.insert(q.binds.end(), {pattern, pattern, pattern});
  }
  q.sql += " ORDER BY " + col(tables::kProjectArtifacts, "created_at") + " DESC, " +
           col(tables::kProjectArtifacts, "id") + " ASC";
  auto st = prepare(conn, q);
  if (!st) return std::unexpected(st.error());
  return collect_rows<ProjectArtifactRow>(*st, read_project_artifact_row);
}

SqlResult<std::vector<ArtifactVersionEventRow>> load_latest_events_of_artifacts(
    Connection& conn, const std::vector<std::string>& artifact_ids) {
  // One lookup per listed id through the unique (artifact_id, version_number) index.
  Query q{"SELECT " +
              qualified_list(tables::kVersionEvents,
                             {"id", "artifact_id", "version_number", "version_id", "session_id",
                              "step_id", "change_type", "created_at"}) +
              " FROM json_each(?) AS `listed` INNER JOIN " + quote_ident(tables::kVersionEvents) +
              " ON ((" + col(tables::kVersionEvents, "artifact_id") + " = `listed`.`value`) AND (" +
              col(tables::kVersionEvents, "version_number") +
              " = (SELECT MAX(`newer`.`version_number`) FROM " +
              quote_ident(tables::kVersionEvents) +
              " AS `newer` WHERE `newer`.`artifact_id` = `listed`.`value`)))",
          {bound_text_list(artifact_ids)}};
  auto st = prepare(conn, q);
  if (!st) return std::unexpected(st.error());
  return collect_rows<ArtifactVersionEventRow>(*st, read_version_event_row);
}

SqlResult<std::vector<ArtifactOutputSummaryRow>> load_newest_output_summaries(
    Connection& conn, const std::vector<std::string>& version_ids) {
  // One lookup per listed id: the id of its newest output, then that row.
  Query q{"SELECT " +
              qualified_list(tables::kArtifactOutputs,
                             {"artifact_version_id", "thumbnails_json", "status"}) +
              " FROM json_each(?) AS `listed` INNER JOIN " + quote_ident(tables::kArtifactOutputs) +
              " ON (" + col(tables::kArtifactOutputs, "id") + " = (SELECT `newer`.`id` FROM " +
              quote_ident(tables::kArtifactOutputs) +
              " AS `newer` WHERE `newer`.`artifact_version_id` = `listed`.`value` ORDER BY "
              "`newer`.`created_at` DESC LIMIT 1))",
          {bound_text_list(version_ids)}};
  auto st = prepare(conn, q);
  if (!st) return std::unexpected(st.error());
  return collect_rows<ArtifactOutputSummaryRow>(
      *st, [](const Statement& row) -> SqlResult<ArtifactOutputSummaryRow> {
        ArtifactOutputSummaryRow out;
        KESTRIN_DB_READ(out.artifact_version_id, row.text_col("artifact_version_id"));
        KESTRIN_DB_READ(out.thumbnails_json, row.opt_text_col("thumbnails_json"));
        KESTRIN_DB_READ(out.status, row.text_col("status"));
        return out;
      });
}

}  // namespace kestrin::db
