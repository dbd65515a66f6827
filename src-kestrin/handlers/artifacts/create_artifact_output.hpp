// CreateArtifactOutput: records one run of an artifact version as a new output row. The two
// JSON texts of the request must be JSON (any value, nesting below 128 levels); they are stored
// rewritten compactly with sorted keys. The status is checked by the schema ("success" or
// "error"), the version id not at all.
//
// Blocks the calling thread for one statement on one pooled connection. Safe from any thread.
#pragma once

#include <optional>
#include <string>

#include "db/pool.hpp"
#include "handlers/method_status.hpp"

namespace kestrin::handlers::artifacts::create_artifact_output {

struct CreateArtifactOutputRequest {
  std::string artifact_version_id;
  std::optional<std::string> output_snapshot;
  std::optional<std::string> thumbnails_json;
  std::string status;
  std::optional<std::string> content_type;
};

struct CreateArtifactOutputResponse {
  std::string output_id;
  bool operator==(const CreateArtifactOutputResponse&) const = default;
};

MethodResult<CreateArtifactOutputResponse> create_artifact_output(
    const db::DbPool& pool, const CreateArtifactOutputRequest& request);

}  // namespace kestrin::handlers::artifacts::create_artifact_output
