// Project artifacts, their content versions, the numbered version events and the snapshot
// members of a version: the row types with their constructors, one insert per table in a plain
// and an or-ignore form (an unset optional value leaves its column out), and the fixed statements
// the version writer, the promotion of step files, the snapshot materializer and the artifact
// readers run. Every value is bound; no operation here checks out a connection, retries or logs,
// and only insert_snapshot_members opens a transaction (a savepoint inside the caller's).
// Uniqueness of live paths and of version numbers is the database's: a second writer fails with
// a unique-constraint violation (is_unique_violation).
//
// Thread-safety: plain values and functions of one connection, used by its one thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/query.hpp"

namespace kestrin::db {

struct ProjectArtifactRow {
  std::string id;
  std::string project_id;
  std::string path;
  Timestamp created_at;
  std::optional<Timestamp> archived_at;

  bool operator==(const ProjectArtifactRow&) const = default;
};

struct ProjectArtifactVersionRow {
  std::string id;
  std::string artifact_id;
  std::optional<std::string> session_id;
  std::optional<std::string> code;
  Timestamp created_at;
  std::string change_type = "agent_generated";

  bool operator==(const ProjectArtifactVersionRow&) const = default;
};

struct ArtifactVersionEventRow {
  std::string id;
  std::string artifact_id;
  int32_t version_number = 0;
  std::string version_id;
  std::optional<std::string> session_id;
  std::optional<std::string> step_id;
  std::string change_type;
  Timestamp created_at;

  bool operator==(const ArtifactVersionEventRow&) const = default;
};

struct ArtifactVersionSnapshotMemberRow {
  std::string id;
  std::string parent_version_id;
  std::string member_artifact_id;
  std::string member_version_id;
  Timestamp created_at;

  bool operator==(const ArtifactVersionSnapshotMemberRow&) const = default;
};

// Row constructors: a new random id and the current UTC time as created_at.
ProjectArtifactRow new_project_artifact_row(std::string_view project_id, std::string_view path);
// change_type "agent_generated".
ProjectArtifactVersionRow new_artifact_version_row(std::string_view artifact_id,
                                                   std::optional<std::string> session_id,
                                                   std::string code);
ArtifactVersionEventRow new_version_event_row(std::string_view artifact_id, int32_t version_number,
                                              std::string_view version_id,
                                              std::optional<std::string> session_id,
                                              std::optional<std::string> step_id,
                                              std::string_view change_type);
ArtifactVersionSnapshotMemberRow new_snapshot_member_row(std::string_view parent_version_id,
                                                         std::string_view member_artifact_id,
                                                         std::string_view member_version_id);

// The values parts, shared by both insert forms.
Query project_artifact_values_sql(const ProjectArtifactRow& row);
Query artifact_version_values_sql(const ProjectArtifactVersionRow& row);
Query version_event_values_sql(const ArtifactVersionEventRow& row);

Query insert_project_artifacts_sql(const ProjectArtifactRow& row);
Query insert_or_ignore_project_artifacts_sql(const ProjectArtifactRow& row);
Query insert_artifact_versions_sql(const ProjectArtifactVersionRow& row);
Query insert_or_ignore_artifact_versions_sql(const ProjectArtifactVersionRow& row);
Query insert_version_events_sql(const ArtifactVersionEventRow& row);
Query insert_or_ignore_version_events_sql(const ArtifactVersionEventRow& row);

Query select_project_artifacts_by_path_sql(std::string_view project_id);
Query select_latest_event_version_sql(std::string_view artifact_id);

SqlResult<ProjectArtifactRow> read_project_artifact_row(const Statement& st);
SqlResult<ProjectArtifactVersionRow> read_artifact_version_row(const Statement& st);
SqlResult<ArtifactVersionEventRow> read_version_event_row(const Statement& st);

SqlResult<ArtifactVersionSnapshotMemberRow> read_snapshot_member_row(const Statement& st);

// The project's live artifacts in ascending byte order of their paths.
SqlResult<std::vector<ProjectArtifactRow>> load_live_project_artifacts(Connection& conn,
                                                                       std::string_view project_id);
// The highest version number, or none for an artifact without events.
SqlResult<std::optional<int32_t>> load_latest_event_version(Connection& conn,
                                                            std::string_view artifact_id);

// --- Statements of the version writer and the snapshot members ---

// updated_at of the research project = now; 0 changed rows (no such project) is no error.
SqlResult<int64_t> touch_project_updated_at(Connection& conn, std::string_view project_id);
// By id alone, archived or not; not found when no artifact has the id.
SqlResult<ProjectArtifactRow> find_artifact_by_id(Connection& conn, std::string_view artifact_id);
// By id within one project; not found otherwise.
SqlResult<ProjectArtifactRow> find_project_artifact_by_id(Connection& conn,
                                                          std::string_view project_id,
                                                          std::string_view artifact_id);
// The project's live artifacts other than `artifact_id`, in the database's order.
SqlResult<std::vector<ProjectArtifactRow>> list_other_live_artifacts(Connection& conn,
                                                                     std::string_view project_id,
                                                                     std::string_view artifact_id);
SqlResult<int64_t> insert_artifact_version_row(Connection& conn,
                                               const ProjectArtifactVersionRow& row);
// The stored code; none when the column is NULL; not found when no version has the id.
SqlResult<std::optional<std::string>> query_version_code(Connection& conn,
                                                         std::string_view version_id);
// max(version_number) of the artifact's events; none when it has no event.
SqlResult<std::optional<int32_t>> query_max_event_version(Connection& conn,
                                                          std::string_view artifact_id);
SqlResult<int64_t> insert_version_event(Connection& conn, const ArtifactVersionEventRow& row);
// The version_id of the highest-numbered event; not found when the artifact has none.
SqlResult<std::string> query_latest_version_id(Connection& conn, std::string_view artifact_id);
SqlResult<bool> snapshot_members_exist(Connection& conn, std::string_view version_id);
// All rows or none, in one transaction (a savepoint inside the caller's); the total inserted.
SqlResult<int64_t> insert_snapshot_members(
    Connection& conn, const std::vector<ArtifactVersionSnapshotMemberRow>& rows);

// --- Row writers of the promotion of step files ---

// The live artifact of the project at `path` (exact text); not found when there is none.
SqlResult<ProjectArtifactRow> find_active_artifact_by_path(Connection& conn,
                                                           std::string_view project_id,
                                                           std::string_view path);
// Fails with a unique-constraint violation when the project has a live artifact at that path.
SqlResult<int64_t> insert_project_artifact(Connection& conn, const ProjectArtifactRow& row);
// Gives step_id to the newest event of (artifact, version) that has none; no such event is no
// change and no error.
SqlResult<void> backfill_version_event_step_id(Connection& conn, std::string_view artifact_id,
                                               std::string_view version_id,
                                               std::string_view step_id);

// --- Lookups of the artifact readers ---

// By project and exact path, archived or not; not found when nothing matches.
SqlResult<ProjectArtifactRow> query_artifact_by_project_and_path(Connection& conn,
                                                                 std::string_view project_id,
                                                                 std::string_view path);
// The highest-numbered event: the artifact's current version.
SqlResult<ArtifactVersionEventRow> query_latest_artifact_event(Connection& conn,
                                                               std::string_view artifact_id);
SqlResult<ProjectArtifactVersionRow> query_artifact_version_by_id(Connection& conn,
                                                                  std::string_view version_id);
// The ids of every content row of the artifact; empty when it has none.
SqlResult<std::vector<std::string>> query_version_ids(Connection& conn,
                                                      std::string_view artifact_id);
// content_type of the newest output among the versions (empty text for NULL); not found when
// none of them has an output, and for an empty list.
SqlResult<std::string> query_latest_output(Connection& conn,
                                           const std::vector<std::string>& version_ids);

// COUNT(*) of the project's artifacts with this id, archived ones included: 0 or 1.
SqlResult<int64_t> count_project_artifact(Connection& conn, std::string_view project_id,
                                          std::string_view artifact_id);
// A version number as a path names it: an optional "+" or "-", then one or more ASCII digits,
// within the signed 32-bit range ("2", "+2" and "002" are 2); none for any other text.
std::optional<int32_t> parse_version_number(std::string_view text);
// The event that `version` names among the artifact's: "latest" (exactly) is the highest-numbered
// one, a version number the one with that number; none when nothing matches, and without a
// statement for any other text.
SqlResult<std::optional<ArtifactVersionEventRow>> load_artifact_version(
    Connection& conn, std::string_view artifact_id, std::string_view version);
// Every event of the artifact, highest version number first.
SqlResult<std::vector<ArtifactVersionEventRow>> list_artifact_version_events(
    Connection& conn, std::string_view artifact_id);

// How an artifact runs, decided by the newest output of any of its versions.
enum class ArtifactKind { Python, Writeup, App };
SqlResult<ArtifactKind> query_artifact_kind(Connection& conn, std::string_view artifact_id);

// --- Files of a version snapshot ---

struct SnapshotFileRow {
  std::string path;  // relative to the project's artifacts folder
  std::optional<std::string> code;
  bool operator==(const SnapshotFileRow&) const = default;
};
// The member artifacts' paths with the code of the member versions, for members of the project,
// in the database's order.
SqlResult<std::vector<SnapshotFileRow>> load_snapshot_member_files(Connection& conn,
                                                                   std::string_view project_id,
                                                                   std::string_view version_id);
// The version's own artifact path and code when the version belongs to the project.
SqlResult<std::optional<SnapshotFileRow>> load_version_own_file(Connection& conn,
                                                                std::string_view project_id,
                                                                std::string_view version_id);

}  // namespace kestrin::db
