/*
 * Checks an overwrite request on one pooled connection, then hands the new content to the artifact
 * writer. Requests refused here are stored through store_error, while failures of the connection
 * or of the read check go back to the caller as errors. The connection must be released between
 * the checks and the write, which takes the pool itself.
 */
#include "agent/actions/overwrite_file/execution.hpp"

#include <fmt/format.h>

#include "agent/code_steps/executors/executors.hpp"
#include "agent/run/store/store.hpp"
#include "common/utf8.hpp"

namespace kestrin::agent::actions::overwrite_file {

file_execution::Result execute_overwrite_file(const run::services::ActionContext& ctx,
                                              const research::OverwriteFileBlock& block) {
  auto conn = run::store::get_connection(ctx.pool);
  if (!conn) return std::unexpected(conn.error());
  auto fail = [&](std::string_view message) {
    return file_execution::store_error(ctx, conn->get(), block.path, block.title, message);
  };
  if (!code_steps::executors::is_safe_relative_path(block.path)) {
    return fail(fmt::format("Invalid path: '{}'", block.path));
  }
  auto* files = ctx.services.executors.artifact_files.get();
  if (files == nullptr) {
    return fail(code_steps::executors::file_executor_unavailable("overwrite_file", block.path));
  }
  // There are two layers: the outer one carries an error, the inner one may be empty. An empty
  // inner value ends the action without an error and without writing.
  auto readable = files->check_artifact_read_state(conn->get(), ctx.session_id, ctx.project_id,
                                                   block.path, block.title);
  if (!readable) return std::unexpected(readable.error());
  if (!*readable) return {};
  // Trimming serves this test only; the write below gets the body with its white space intact.
  if (utf8::trim(block.code).empty()) {
    return fail(
        "overwrite_file body is empty. Provide the full replacement content, or use <edit_file> "
        "for small changes.");
  }
  // From here on neither conn nor fail may be used, since fail captures conn by reference and
  // would reach for a connection that is gone.
  conn = std::unexpected(run::error::AgentError{});  // give the connection back before the write

  code_steps::executors::ArtifactFiles::Write write{std::move(**readable),
                                                    block.code,
                                                    block.title,
                                                    std::string(ctx.session_id),
                                                    std::string(ctx.project_id),
                                                    ctx.services.app_data_path,
                                                    std::string(ctx.team_id),
                                                    std::string(ctx.user_context)};
  return files->write_agent_artifact_version(ctx.pool, write, ctx.st);
}

}  // namespace kestrin::agent::actions::overwrite_file
