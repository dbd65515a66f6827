// PromoteArtifact: a local client hands over one research step (its content as JSON) to be
// promoted into its project, with the step's thumbnails merged into the session. The answer is
// the id of the created output row, absent when nothing was promoted; problems are logged by the
// promotion and never fail the call. A failure escaping the work (an exception) is answered
// INTERNAL "promote_artifact task panicked: {}".
//
// Blocks the calling thread until the promotion ends; the gRPC service runs it on its blocking
// pool. Safe from any thread.
#pragma once

#include <optional>
#include <string>

#include "db/pool.hpp"
#include "handlers/method_status.hpp"

namespace kestrin::handlers::artifacts::promote_artifact {

struct PromoteArtifactRequest {
  std::string session_id;
  std::string step_id;
  std::string content_json;
  std::string step_type;
  std::optional<std::string> existing_version_id;
};

struct PromoteArtifactResponse {
  std::optional<std::string> output_id;  // field 1
  bool operator==(const PromoteArtifactResponse&) const = default;
};

MethodResult<PromoteArtifactResponse> promote_artifact(const db::DbPool& pool,
                                                       const PromoteArtifactRequest& request);

}  // namespace kestrin::handlers::artifacts::promote_artifact
