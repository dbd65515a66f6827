// Project artifacts, their content versions and the numbered version events: one insert per
// table in a plain and an or-ignore form (an unset optional value leaves its column out), the
// listing of a project's live artifacts by path, and an artifact's latest version number.
// Uniqueness of live paths and of version numbers is the database's: a second writer fails.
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

// The project's live artifacts in ascending byte order of their paths.
SqlResult<std::vector<ProjectArtifactRow>> load_live_project_artifacts(Connection& conn,
                                                                       std::string_view project_id);
// The highest version number, or none for an artifact without events.
SqlResult<std::optional<int32_t>> load_latest_event_version(Connection& conn,
                                                            std::string_view artifact_id);

}  // namespace kestrin::db
