// The reads behind a research project's artifact list, and the two project reads of the artifact
// routes. The list is gathered by a fixed number of statements whatever the number of artifacts:
// the artifact rows (narrowed by session and search inside that one statement), then the latest
// event of every one of them in one statement and the newest output of each of those versions in
// another, each list of ids bound as one value (db::in_bound_list), so no statement meets SQLite's
// limit on bound parameters. Only the rows the list shows are read: older events and outputs stay
// in the database. Joining rows to artifacts is the caller's. Nothing here writes.
//
// Thread-safety: plain functions of one connection, used by its one thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/artifacts.hpp"
#include "db/query.hpp"

namespace kestrin::db {

// team_id of the research project; none when it has none or there is no such project.
SqlResult<std::optional<std::string>> query_project_team_id(Connection& conn,
                                                            std::string_view project_id);

struct ArtifactListFilter {
  // Only artifacts with a content row written by this session.
  std::optional<std::string> session_id;
  // Only artifacts whose path, the code of any of their versions, or the stored thumbnails of
  // any output of any version contains the text under LIKE: the text goes between two "%" as it
  // stands, so "%" and "_" in it are wildcards, and ASCII letters match in either case.
  std::optional<std::string> search;
};

// The project's artifacts that pass the filter, archived ones included, newest created_at first
// (equal times by id).
SqlResult<std::vector<ProjectArtifactRow>> load_project_artifact_list(
    Connection& conn, std::string_view project_id, const ArtifactListFilter& filter);

// The highest-numbered event of each listed artifact that has one, in no particular order.
SqlResult<std::vector<ArtifactVersionEventRow>> load_latest_events_of_artifacts(
    Connection& conn, const std::vector<std::string>& artifact_ids);

struct ArtifactOutputSummaryRow {
  std::string artifact_version_id;
  std::optional<std::string> thumbnails_json;
  std::string status;
  bool operator==(const ArtifactOutputSummaryRow&) const = default;
};
// The newest output (by created_at) of each listed content row that ran, in no particular order.
SqlResult<std::vector<ArtifactOutputSummaryRow>> load_newest_output_summaries(
    Connection& conn, const std::vector<std::string>& version_ids);

}  // namespace kestrin::db
