// What the agent's file actions (read, edit, overwrite, rerun) need of the project's artifacts:
// the lookups of an artifact, its current version and that version's code, the read-before-write
// rule, and the write of a new version followed by its run. The rule: the agent may change an
// artifact only when it has seen its current code in this session, because it read that version
// (a successful read result step of the same path and version) or because this session wrote
// it. Every refusal is stored as an error result step whose text tells the model what to do.
//
// Thread-safety: safe from any thread; a connection passed in is the caller's.
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "agent/code_steps/code_execution/code_execution.hpp"
#include "db/artifacts.hpp"

namespace kestrin::agent::actions::artifact_write {

using code_steps::code_execution::CodeStepResult;

// The project's artifact at `path`, archived ones included; none when there is none.
db::SqlResult<std::optional<db::ProjectArtifactRow>> find_artifact_by_path(
    db::Connection& conn, std::string_view project_id, std::string_view path);
// The artifact's newest version event; none when it has none.
db::SqlResult<std::optional<db::ArtifactVersionEventRow>> current_version(
    db::Connection& conn, std::string_view artifact_id);
// The version's code; none when there is no such version or its code is NULL.
db::SqlResult<std::optional<std::string>> load_artifact_version_code(db::Connection& conn,
                                                                     std::string_view version_id);

// Whether this session has seen the artifact's current version.
db::SqlResult<bool> current_version_read(db::Connection& conn, std::string_view session_id,
                                         const db::ProjectArtifactRow& artifact);

struct Readable {
  db::ProjectArtifactRow artifact;
  db::ArtifactVersionEventRow version;
};

// The artifact with its current version when the session may change it; none when a refusal has
// been stored (an unsafe path, no artifact, or its current version not read in this session).
CodeStepResult<std::optional<Readable>> check_artifact_read_state(
    db::Connection& conn, std::string_view session_id, std::string_view project_id,
    std::string_view path, std::string_view title, const db::AppendStepSettings& settings = {});

std::string not_read_message(std::string_view path);

struct AgentWrite {
  db::ProjectArtifactRow artifact;
  std::string code;
  std::string title;
  std::string session_id;
  std::string project_id;
  std::string app_data_path;
  std::string team_id;
  std::string user_context;
};

// Writes the code as the artifact's next version (a failed write is stored as "Failed to write
// new version: {}") and runs it by the artifact's kind, decided before the write.
CodeStepResult<void> write_agent_artifact_version(
    const code_steps::code_execution::CodeExecutionServices& services, const db::DbPool& pool,
    const AgentWrite& write, std::stop_token st = {});

}  // namespace kestrin::agent::actions::artifact_write
