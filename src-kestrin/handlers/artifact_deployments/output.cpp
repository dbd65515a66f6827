/*
 * Picks the one run output that a deployment will publish. select_deployable_output joins version
 * events, versions, outputs and artifacts in a single query, reads at most one row through
 * read_output, and only then checks the content type. Every refusal comes back as a ready reply,
 * so a caller needs no error mapping of its own.
 */
#include "handlers/artifact_deployments/output.hpp"

#include <fmt/format.h>

#include "db/query.hpp"
#include "db/table_names.hpp"
#include "handlers/artifact_answers.hpp"
#include "handlers/artifact_deployments/replies.hpp"

namespace kestrin::handlers::artifact_deployments {
namespace {

// Exact, case-sensitive matches. An empty string, which stands for a NULL content type, is not
// among them and is refused.
bool deployable(std::string_view content_type) {
  return content_type == kContentFlarnApp || content_type == "result_execute_python" ||
         content_type == "result_writeup";
}

// Columns are read by name, so these names must stay in step with the select list below. Content
// type and snapshot may be NULL.
db::SqlResult<DeployableOutput> read_output(const db::Statement& st) {
  DeployableOutput o;
  KESTRIN_DB_READ(o.project_id, st.text_col("project_id"));
  KESTRIN_DB_READ(o.path, st.text_col("path"));
  std::optional<std::string> content_type;
  KESTRIN_DB_READ(content_type, st.opt_text_col("content_type"));
  o.content_type = content_type.value_or("");
  KESTRIN_DB_READ(o.output_snapshot, st.opt_text_col("output_snapshot"));
  KESTRIN_DB_READ(o.version_number, db::int32_col(st, "version_number"));
  // The plain "id" is the version's id: the query selects no other id column.
  KESTRIN_DB_READ(o.artifact_version_id, st.text_col("id"));
  return o;
}

}  // namespace

// The names are qualified with their table because id and other common names could be ambiguous
// once the table is joined.
std::string project_artifact_output_columns_sql() {
  return db::qualified_list(db::tables::kArtifactOutputs,
                            {"id", "artifact_version_id", "output_snapshot", "thumbnails_json",
                             "status", "summary", "notes_json", "content_type", "created_at"});
}

std::expected<DeployableOutput, http_server::Response> select_deployable_output(
    db::Connection& conn, std::string_view artifact_id, std::optional<int32_t> version_number) {
  using db::qualified;
  // Inner joins drop a version event that has no version, output or artifact, so a row that comes
  // back is complete in all four tables.
  db::Query q{"SELECT " + qualified(db::tables::kProjectArtifacts, "project_id") + ", " +
                  qualified(db::tables::kProjectArtifacts, "path") + ", " +
                  qualified(db::tables::kArtifactOutputs, "content_type") + ", " +
                  qualified(db::tables::kArtifactOutputs, "output_snapshot") + ", " +
                  qualified(db::tables::kVersionEvents, "version_number") + ", " +
                  qualified(db::tables::kArtifactVersions, "id") + " FROM " +
                  db::quote_ident(db::tables::kVersionEvents) + " INNER JOIN " +
                  db::quote_ident(db::tables::kArtifactVersions) + " ON " +
                  qualified(db::tables::kArtifactVersions, "id") + " = " +
                  qualified(db::tables::kVersionEvents, "version_id") + " INNER JOIN " +
                  db::quote_ident(db::tables::kArtifactOutputs) + " ON " +
                  qualified(db::tables::kArtifactOutputs, "artifact_version_id") + " = " +
                  qualified(db::tables::kArtifactVersions, "id") + " INNER JOIN " +
                  db::quote_ident(db::tables::kProjectArtifacts) + " ON " +
                  qualified(db::tables::kProjectArtifacts, "id") + " = " +
                  qualified(db::tables::kVersionEvents, "artifact_id") + " WHERE (" +
                  qualified(db::tables::kVersionEvents, "artifact_id") + " = ?) AND (" +
                  qualified(db::tables::kArtifactOutputs, "status") + " = ?)",
              {std::string(artifact_id), std::string("success")}};
  if (version_number) {
    q.sql += " AND (" + qualified(db::tables::kVersionEvents, "version_number") + " = ?)";
    // Placeholders are filled by position: this value must be appended third, after the artifact
    // id and the status, just as its condition is appended last.
    q.binds.emplace_back(static_cast<int64_t>(*version_number));
  }
  // Version decides first, creation time second. If version 3 has only failed outputs and version
  // 2 has two successful ones, the later output of version 2 is taken.
  q.sql += " ORDER BY " + qualified(db::tables::kVersionEvents, "version_number") + " DESC, " +
           qualified(db::tables::kArtifactOutputs, "created_at") + " DESC LIMIT 1";

  auto st = db::prepare(conn, q);
  if (!st) return std::unexpected(artifact_answers::statement_error_response(st.error()));
  auto row = db::fetch_optional<DeployableOutput>(*st, read_output);
  if (!row) return std::unexpected(artifact_answers::statement_error_response(row.error()));
  if (!*row) {
    if (version_number) {
      return std::unexpected(
          json_error_response(404, fmt::format("Artifact {} has no successful output at version {}",
                                               artifact_id, *version_number)));
    }
    return std::unexpected(json_error_response(
        404, fmt::format("Artifact {} has no successful output to deploy", artifact_id)));
  }
  // Checked after the choice, not in the WHERE clause: a newest output of another type is answered
  // with 400 and never silently replaced by an older deployable one.
  if (!deployable((*row)->content_type)) {
    return std::unexpected(json_error_response(
        400, fmt::format("Artifact {} has content type '{}' which cannot be deployed (expected "
                         "result_flarn_app, result_execute_python, or result_writeup)",
                         artifact_id, (*row)->content_type)));
  }
  return std::move(**row);
}

}  // namespace kestrin::handlers::artifact_deployments
