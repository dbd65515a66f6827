// The code execution services behind the interfaces their callers hold: the agent's executors of
// code, app and file blocks and its result summary (agent::code_steps::executors), and the artifact
// routes' executor of on-demand runs and their notes (artifacts::execution::ArtifactExecutor).
// Nothing here decides anything of its own: each call is translated and handed to code_execution,
// execute_flarn_app, artifact_write, result_summary or note_generation.
//
// Thread-safety: what these functions build is immutable and safe from any thread.
#pragma once

#include <memory>

#include "agent/code_steps/code_execution/code_execution.hpp"
#include "agent/code_steps/executors/executors.hpp"
#include "artifacts/execution.hpp"

namespace kestrin::agent::code_steps::executors {

// Sets execute_code_block, execute_flarn_app_block, artifact_files and summarize_result of `ex`.
void connect_code_executors(executors::Executors& ex,
                            std::shared_ptr<const code_execution::CodeExecutionServices> services);

// The file actions' view of the project's artifacts.
std::shared_ptr<executors::ArtifactFiles> agent_artifact_files(
    std::shared_ptr<const code_execution::CodeExecutionServices> services);

// Runs an artifact on demand within the context's time limit and stop token, and writes its
// notes (awaited, with the context's stop token).
std::shared_ptr<const artifacts::execution::ArtifactExecutor> artifact_executor(
    std::shared_ptr<const code_execution::CodeExecutionServices> services);

}  // namespace kestrin::agent::code_steps::executors
