// CreateArtifact: a local client saves one file of code for a research session. For a session of
// a project the file becomes a new project artifact with its first version (change type
// "agent_generated"), written under the project; for a session without a project (or an unknown
// session id) the code is written as a plain file into the session's folder and nothing is
// stored in the database. Exactly one of the two happens.
//
// Blocks the calling thread; holds one pooled connection for the whole call. Safe from any
// thread.
#pragma once

#include <optional>
#include <string>

#include "db/pool.hpp"
#include "handlers/method_status.hpp"

namespace kestrin::handlers::artifacts::create_artifact {

struct CreateArtifactRequest {
  std::string session_id;
  std::string path;  // relative to the project's artifacts folder, "/" kept as given
  std::string code;
};

struct CreateArtifactResponse {
  std::string file_path;
  std::optional<std::string> artifact_id;
  std::optional<std::string> version_id;
  std::optional<std::string> spare_text;  // never set
  bool operator==(const CreateArtifactResponse&) const = default;
};

MethodResult<CreateArtifactResponse> create_artifact(const db::DbPool& pool,
                                                     const CreateArtifactRequest& request);

}  // namespace kestrin::handlers::artifacts::create_artifact
