/*
 * Writes the code of an app block to a new artifact file and passes it to the configured app step,
 * or stores an error result when no such step is set. execute_flarn_app_block gathers the work
 * that can fail in one lambda. A refusal because the artifact exists is stored inside the lambda
 * and counts as handled, while an error that comes out of it is logged and stored as an error
 * result afterwards.
 */
#include "agent/actions/execute_flarn_app/execute_flarn_app.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "artifacts/artifact_files.hpp"
#include "common/logging.hpp"
#include "common/path_safety.hpp"
#include "json/json.hpp"
#include "platform/file.hpp"

namespace kestrin::agent::actions::execute_flarn_app {

namespace {

constexpr std::string_view kExecuteFlarnAppTarget = "kestrin::agent::execute_flarn_app";
using code_steps::code_execution::CodeStepError;
using code_steps::code_execution::CodeStepResult;

CodeStepError error_of(std::string m) { return CodeStepError{std::move(m)}; }

}  // namespace

std::string previews_unavailable_message(std::string_view artifact_path) {
  return fmt::format(
      "App previews are not available in this backend, so '{}' was written but not started. Use "
      "<execute_python> to check the app's logic instead.",
      artifact_path);
}

CodeStepResult<void> save_flarn_app_result_step(const db::DbPool& pool, std::string_view session_id,
                                                std::string_view title, std::string_view code,
                                                std::string_view filename, std::string_view output,
                                                const db::AppendStepSettings& settings) {
  // These are the keys of the content built in app_step.cpp less "screenshot", so a reader of the
  // rows cannot count on that key.
  nlohmann::json content = {{"content_type", "result_flarn_app"},
                            {"status", "error"},
                            {"title", title},
                            {"code", code},
                            {"filename", filename},
                            {"output", output},
                            {"port", nullptr},
                            {"summary", nullptr},
                            {"elapsed_ms", nullptr},
                            {"notes", nlohmann::json::array()},
                            {"chart_review", nullptr},
                            {"version", nullptr}};
  auto conn = pool.get();
  if (!conn) return std::unexpected(error_of(conn.error().display()));
  auto row = db::append_research_step(conn->get(), session_id, "result", json::dump_sorted(content),
                                      settings);
  if (!row) return std::unexpected(error_of(row.error().display()));
  return {};
}

CodeStepResult<uint16_t> run_flarn_app_step(
    const code_steps::code_execution::CodeExecutionServices& services, const db::DbPool& pool,
    const code_steps::code_execution::FlarnAppRun& run, std::stop_token st) {
  // A configured step takes over completely, including the phases and the stored row; the lines
  // below run only without one.
  if (services.run_flarn_app_step) return services.run_flarn_app_step(pool, run, st);
  auto stored = save_flarn_app_result_step(
      pool, run.session_id, run.title, run.code, run.artifact_path,
      previews_unavailable_message(run.artifact_path), services.step_writes);
  // Cleared before the store is checked, so a failed store does not leave the phase set.
  services.phase(run.session_id, std::nullopt);
  if (!stored) return std::unexpected(stored.error());
  return uint16_t{0};
}

CodeStepResult<uint16_t> execute_flarn_app_block(
    const code_steps::code_execution::CodeExecutionServices& services, const db::DbPool& pool,
    const AppBlock& block, std::stop_token st) {
  services.phase(block.session_id, "writing_code");
  auto attempt = [&]() -> CodeStepResult<uint16_t> {
    // Only the check matters here, the folder itself is not used. It comes before the lookup and
    // the write, so a rejected project id leaves no file behind.
    if (auto ok = artifacts::artifact_files::project_dir_for_id(block.project_id); !ok) {
      return std::unexpected(error_of(ok.error()));
    }
    // From here on the derived name is used for the lookup, the file and the run alike, so all
    // three mean the same artifact.
    const std::string path = code_steps::code_execution::step_module_name(block.filename);
    bool exists = false;
    {
      // The scope ends the use of this connection before the app step runs, which takes its own
      // from the same pool.
      auto conn = pool.get();
      if (!conn) return std::unexpected(error_of(conn.error().display()));
      auto found =
          code_steps::code_execution::live_artifact_exists(conn->get(), block.project_id, path);
      if (!found) return std::unexpected(error_of(found.error().display()));
      exists = *found;
    }
    // This must come before the write, or the existing artifact's file could be changed before the
    // refusal is stored. Returning 0 instead of an error keeps the code after the lambda from
    // storing a second result.
    if (exists) {
      auto stored = save_flarn_app_result_step(
          pool, block.session_id, block.title, "", path,
          code_steps::code_execution::artifact_exists_message(path), services.step_writes);
      if (!stored) return std::unexpected(stored.error());
      return uint16_t{0};
    }
    if (auto written = artifacts::artifact_files::write_artifact_file(
            block.app_data_path, block.project_id, path, block.code);
        !written) {
      return std::unexpected(error_of(std::move(written.error().message)));
    }
    // The values are given by position and must follow the field order of FlarnAppRun. Most
    // neighbours are strings, so swapping two of them would still compile.
    code_steps::code_execution::FlarnAppRun run{
        std::nullopt, std::nullopt, block.session_id, block.project_id,    block.title,
        block.code,   path,         std::nullopt,     block.app_data_path, block.team_id};
    return run_flarn_app_step(services, pool, run, st);
  };
  auto done = attempt();
  if (done) return *done;
  log::warn(kExecuteFlarnAppTarget,
            "[execute_flarn_app] execute_flarn_app_block failed for session {}, recording as a "
            "normal error result instead of crashing the session: {}",
            block.session_id, done.error().display());
  // This attempt takes a new connection, so it can succeed even when the failure above came from
  // the database. It stores the block's own file name, as the derived one exists only inside the
  // lambda.
  auto stored = save_flarn_app_result_step(
      pool, block.session_id, block.title, block.code, block.filename,
      fmt::format("Execution failed: {}", done.error().display()), services.step_writes);
  services.phase(block.session_id, std::nullopt);
  if (!stored) return std::unexpected(stored.error());
  return uint16_t{0};
}

}  // namespace kestrin::agent::actions::execute_flarn_app
