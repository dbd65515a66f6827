/*
 * Looks up an artifact by path, then its current version, then that version's code, and stores one
 * read result for the step. Reasons the model should see are written into that result, while
 * failed lookups return to the caller before anything is stored. A single connection serves the
 * lookups and the final insert, so it is held to the end.
 */
#include "agent/actions/read_file/execution.hpp"

#include <fmt/format.h>

#include "agent/code_steps/executors/executors.hpp"
#include "agent/run/store/store.hpp"

namespace kestrin::agent::actions::read_file {

file_execution::Result execute_read_file(const run::services::ActionContext& ctx,
                                         const research::ReadFileBlock& block) {
  auto conn = run::store::get_connection(ctx.pool);
  if (!conn) return std::unexpected(conn.error());

  // Starts as an error: each branch below either fills in the reason or, once the code is loaded,
  // switches the status to "success".
  research::ReadFileResultContent result{"error", block.path, "", std::nullopt, std::nullopt};
  auto* files = ctx.services.executors.artifact_files.get();
  // The path is tested before the null check, so a bad path is reported as such even when no file
  // executor is present.
  if (!code_steps::executors::is_safe_relative_path(block.path)) {
    result.error = fmt::format("Invalid path: '{}'", block.path);
  } else if (files == nullptr) {
    result.error = code_steps::executors::file_executor_unavailable("read_file", block.path);
  } else {
    auto artifact = files->find_artifact_by_path(conn->get(), ctx.project_id, block.path);
    // In each of the three lookups the outer test catches a failed call and the inner one a value
    // that is not there.
    if (!artifact) return std::unexpected(artifact.error());
    if (!*artifact) {
      result.error = fmt::format("No artifact found at path '{}' in this project.", block.path);
    } else {
      auto version = files->current_version(conn->get(), **artifact);
      if (!version) return std::unexpected(version.error());
      if (!*version) {
        result.error = fmt::format("Artifact at path '{}' has no versions.", block.path);
      } else {
        auto code = files->load_artifact_version_code(conn->get(), **version);
        if (!code) return std::unexpected(code.error());
        if (!*code) {
          result.error = fmt::format("Artifact at path '{}' has no code.", block.path);
        } else {
          result.status = "success";
          result.code = std::move(**code);
          result.version = (*version)->number;
        }
      }
    }
  }
  auto stored = run::store::insert_step_content(
      conn->get(), ctx.session_id, run::store::step_type::kResult,
      research::step_content_stored_json(research::StepContent{std::move(result)}),
      ctx.services.settings.step_writes);
  if (!stored) return std::unexpected(stored.error());
  return {};
}

}  // namespace kestrin::agent::actions::read_file
