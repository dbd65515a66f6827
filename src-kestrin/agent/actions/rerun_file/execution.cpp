/*
 * Resolves a path to an artifact, its current version, the code and the code kind, then starts a
 * run of that stored code. Each lookup needs the result of an earlier one. A request that cannot
 * be met is stored through store_error, while a failed lookup returns its error to the caller. The
 * checks share one connection, which is released before the run because the run takes the pool.
 */
#include "agent/actions/rerun_file/execution.hpp"

#include <fmt/format.h>

#include "agent/code_steps/executors/executors.hpp"
#include "agent/run/store/store.hpp"
#include "common/utf8.hpp"

namespace kestrin::agent::actions::rerun_file {

file_execution::Result execute_rerun_file(const run::services::ActionContext& ctx,
                                          const research::RerunFileBlock& block) {
  auto conn = run::store::get_connection(ctx.pool);
  if (!conn) return std::unexpected(conn.error());
  // This comes before fail is defined because fail stores the block's own title, which is blank
  // here; a fixed title takes its place.
  if (utf8::trim(block.title).empty()) {
    return file_execution::store_error(ctx, conn->get(), block.path, "Re-run artifact",
                                       "Missing required rerun_file title.");
  }
  auto fail = [&](std::string_view message) {
    return file_execution::store_error(ctx, conn->get(), block.path, block.title, message);
  };
  if (!code_steps::executors::is_safe_relative_path(block.path)) {
    return fail(fmt::format("Invalid path: '{}'", block.path));
  }
  auto* files = ctx.services.executors.artifact_files.get();
  if (files == nullptr)
    return fail(code_steps::executors::file_executor_unavailable("rerun_file", block.path));

  auto artifact = files->find_artifact_by_path(conn->get(), ctx.project_id, block.path);
  if (!artifact) return std::unexpected(artifact.error());
  // An empty inner value means the lookup worked but found nothing, which the model is told; the
  // line above handles a lookup that failed. The version and code steps follow the same pattern.
  if (!*artifact) {
    return fail(fmt::format("No artifact found at path '{}' in this project.", block.path));
  }
  auto version = files->current_version(conn->get(), **artifact);
  if (!version) return std::unexpected(version.error());
  if (!*version) return fail(fmt::format("Artifact at path '{}' has no versions.", block.path));
  auto code = files->load_artifact_version_code(conn->get(), **version);
  if (!code) return std::unexpected(code.error());
  if (!*code) {
    return fail(fmt::format("Artifact at path '{}' has no stored code to run.", block.path));
  }
  // The last use of the connection: the kind has to be known before the release below.
  auto kind = files->lookup_artifact_code_kind(conn->get(), **artifact);
  if (!kind) return std::unexpected(kind.error());
  // Neither conn nor fail may be used after this, as fail holds conn by reference.
  conn = std::unexpected(run::error::AgentError{});  // give the connection back before the run

  // The artifact and code are moved out of their lookups, so those must not be read again; the
  // version is still intact and supplies its number.
  code_steps::executors::ArtifactFiles::Run run{std::move(**artifact),
                                                *kind,
                                                std::move(**code),
                                                (*version)->number,
                                                block.path,
                                                block.title,
                                                std::string(ctx.session_id),
                                                std::string(ctx.project_id),
                                                ctx.services.app_data_path,
                                                std::string(ctx.team_id),
                                                std::string(ctx.user_context)};
  return files->run_written_artifact(ctx.pool, run, ctx.st);
}

}  // namespace kestrin::agent::actions::rerun_file
