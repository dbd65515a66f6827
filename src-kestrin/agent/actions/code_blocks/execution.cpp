/*
 * Settles the title and file name of a code block, checks the artifact path made from the name,
 * and only then picks one of two executors by kind. Refusals go through store_error, which reports
 * success once the error step is stored, so the caller sees a failure only when a connection, the
 * insert or the executor itself fails.
 */
#include "agent/actions/code_blocks/execution.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "agent/code_steps/code_execution/code_execution.hpp"
#include "agent/code_steps/executors/executors.hpp"
#include "agent/run/store/store.hpp"

namespace kestrin::agent::actions::code_blocks {
namespace {

using research::BlockKind;
using Result = std::expected<void, run::error::AgentError>;

// Takes its own connection from the pool and holds it just for the insert. The empty success it
// returns means the message was stored, not that the block ran.
Result store_error(const run::services::ActionContext& ctx, std::string_view filename,
                   std::string_view title, std::string_view message) {
  auto conn = run::store::get_connection(ctx.pool);
  if (!conn) return std::unexpected(conn.error());
  auto stored = run::store::insert_error_result_step(conn->get(), ctx.session_id, filename, title,
                                                     message, ctx.services.settings.step_writes);
  if (!stored) return std::unexpected(stored.error());
  return {};
}

}  // namespace

// Matches anywhere in the lower-cased copy, not on whole words: "Prefix sums" contains "fix" and
// stays as it is, while "Plot churn" becomes "Fixing code: Plot churn".
std::string fix_step_title(std::string_view title) {
  std::string lower(title);
  // The unsigned char parameter matters: std::tolower is undefined for most negative values, which
  // bytes of non-ASCII text can be where char is signed.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (std::string_view word : {"fix", "debug", "correct", "repair", "error"}) {
    if (lower.find(word) != std::string::npos) return std::string(title);
  }
  return fmt::format("Fixing code: {}", title);
}

std::string_view default_filename(BlockKind kind) {
  return kind == BlockKind::FlarnApp ? "app.py" : "script.py";
}

Result execute_code_block_action(const run::services::ActionContext& ctx,
                                 const research::ParsedBlock& block, bool last_result_was_error) {
  const BlockKind kind = block.kind();
  // The last branch takes every kind other than the first two as FlarnApp, so it relies on the
  // precondition in the header.
  const research::CodeBlockFields& fields =
      kind == BlockKind::ExecutePython ? block.as<BlockKind::ExecutePython>()
      : kind == BlockKind::Writeup     ? block.as<BlockKind::Writeup>()
                                       : block.as<BlockKind::FlarnApp>();
  const std::string title = last_result_was_error ? fix_step_title(fields.title) : fields.title;
  const std::string filename =
      fields.filename ? *fields.filename : std::string(default_filename(kind));
  // The model writes names as it pleases ("What drives churn?.py", "./analysis.py"); what must be
  // safe is the artifact path that code execution makes of the name, not the name itself.
  if (const std::string path = code_steps::code_execution::step_module_name(filename);
      !code_steps::executors::is_safe_relative_path(path)) {
    // The step is filed under the derived path, while the message quotes the name as the model
    // wrote it.
    return store_error(ctx, path, title, fmt::format("Invalid path: '{}'", filename));
  }

  const auto& ex = ctx.services.executors;
  if (kind == BlockKind::FlarnApp) {
    if (!ex.execute_flarn_app_block) {
      return store_error(ctx, filename, title, code_steps::executors::app_executor_unavailable());
    }
    code_steps::executors::AppBlockRun run{
        std::string(ctx.session_id), std::string(ctx.project_id), title, fields.code, filename,
        ctx.services.app_data_path,  std::string(ctx.team_id)};
    return ex.execute_flarn_app_block(ctx.pool, run, ctx.st);
  }
  // Both execute_python and writeup go to the executor below; step_type is what tells them apart
  // in the run.
  const std::string_view step_type = block.type_name();
  if (!ex.execute_code_block) {
    return store_error(ctx, filename, title,
                       code_steps::executors::code_executor_unavailable(step_type));
  }
  code_steps::executors::CodeBlockRun run{std::string(ctx.session_id),
                                          std::string(ctx.project_id),
                                          std::string(step_type),
                                          title,
                                          fields.code,
                                          filename,
                                          ctx.services.app_data_path,
                                          std::string(ctx.team_id),
                                          std::string(ctx.user_context)};
  return ex.execute_code_block(ctx.pool, run, ctx.st);
}

}  // namespace kestrin::agent::actions::code_blocks
