// App blocks of the agent: the block's source becomes a new file in the project's artifacts
// folder and is handed to the preview's app step, which starts it, photographs it, reviews it,
// stores the app result step and makes the file an artifact. A block may only create a new file;
// a refusal or failure is stored as an app error result step and the session goes on.
//
// Services without an app step (app_step.hpp) store an app error result saying that previews
// are not available; they never pretend that an app runs.
//
// Thread-safety: safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "agent/code_steps/code_execution/code_execution.hpp"

namespace kestrin::agent::actions::execute_flarn_app {

struct AppBlock {
  std::string session_id;
  std::string project_id;
  std::string title;
  std::string code;
  std::string filename;
  std::string app_data_path;
  std::string team_id;
};

// The preview's port, 0 when the block was refused or its failure stored; an error only when
// storing an error result failed.
code_steps::code_execution::CodeStepResult<uint16_t> execute_flarn_app_block(
    const code_steps::code_execution::CodeExecutionServices& services, const db::DbPool& pool,
    const AppBlock& block, std::stop_token st = {});

// The services' app step, or the stand-in when there is none.
code_steps::code_execution::CodeStepResult<uint16_t> run_flarn_app_step(
    const code_steps::code_execution::CodeExecutionServices& services, const db::DbPool& pool,
    const code_steps::code_execution::FlarnAppRun& run, std::stop_token st = {});

// An app error result step: content type "result_flarn_app", status "error", no port.
code_steps::code_execution::CodeStepResult<void> save_flarn_app_result_step(
    const db::DbPool& pool, std::string_view session_id, std::string_view title,
    std::string_view code, std::string_view filename, std::string_view output,
    const db::AppendStepSettings& settings = {});

// What the stand-in stores as the output.
std::string previews_unavailable_message(std::string_view artifact_path);

}  // namespace kestrin::agent::actions::execute_flarn_app
