// The choice of what a deployment publishes: the newest successful run output of an artifact,
// or the newest successful output of one version the caller names, refused unless its content
// type is one that can be deployed (a generated app, a code result, a write-up).
//
// Thread-safety: plain functions; the connection passed in is the calling thread's.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.hpp"
#include "http_server/http_types.hpp"

namespace kestrin::handlers::artifact_deployments {

inline constexpr std::string_view kContentFlarnApp = "result_flarn_app";

struct DeployableOutput {
  std::string project_id;
  std::string path;
  std::string content_type;
  std::optional<std::string> output_snapshot;
  int32_t version_number = 0;
  std::string artifact_version_id;
};

// The qualified column list of a whole `project_artifact_outputs` row.
std::string project_artifact_output_columns_sql();

// One query; the reply to return unchanged when nothing can be deployed: 404 without a
// successful output (at the version, when one is given), 400 for another content type, 500 for
// a database failure. Writes and logs nothing.
std::expected<DeployableOutput, http_server::Response> select_deployable_output(
    db::Connection& conn, std::string_view artifact_id, std::optional<int32_t> version_number);

}  // namespace kestrin::handlers::artifact_deployments
