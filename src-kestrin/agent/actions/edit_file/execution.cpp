/*
 * Applies a text replacement to an artifact's stored code and hands the result over to be written
 * as a new version. The path, the file executor, the read state and the stored code are checked in
 * that order before apply_edit_file produces the new text or a refusal. One pooled connection
 * serves the checks and the storing of refusals, and is released before the write, which is given
 * the pool.
 */
#include "agent/actions/edit_file/execution.hpp"

#include <fmt/format.h>

#include "agent/code_steps/executors/executors.hpp"
#include "agent/run/store/store.hpp"

namespace kestrin::agent::actions::edit_file {

std::expected<std::string, std::string> apply_edit_file(std::string_view code,
                                                        std::string_view old_string,
                                                        std::string_view new_string,
                                                        bool replace_all) {
  if (old_string.empty()) return std::unexpected("old_string is required and cannot be empty.");
  size_t count = 0;
  // Resuming after the whole match counts occurrences without overlap: "aa" is found once in "aaa"
  // and twice in "aaaa". The replacement loop must step the same way, or the reported count would
  // differ from what it replaces.
  for (size_t at = code.find(old_string); at != std::string_view::npos;
       at = code.find(old_string, at + old_string.size())) {
    ++count;
  }
  if (count == 0) {
    return std::unexpected(
        "old_string not found in the current code. Re-read the artifact with <read_file> to see "
        "its current content.");
  }
  if (old_string == new_string) {
    return std::unexpected("old_string and new_string are identical -- no-op edit rejected.");
  }
  if (count > 1 && !replace_all) {
    return std::unexpected(fmt::format(
        "old_string matches {} times. Add more surrounding context to make it unique, or set "
        "replace_all=\"true\" to replace every occurrence.",
        count));
  }
  std::string out;
  out.reserve(code.size());
  size_t cursor = 0;
  // The search runs over the old code, so inserted text is never matched again. Replacing each "1"
  // in "a=1;b=1" with "22", the match at 2 moves cursor to 3, the match at 6 moves it to 7, and
  // out becomes "a=22;b=22".
  for (size_t at = code.find(old_string); at != std::string_view::npos;
       at = code.find(old_string, at + old_string.size())) {
    out.append(code.substr(cursor, at - cursor));
    out.append(new_string);
    cursor = at + old_string.size();
    if (!replace_all) break;
  }
  out.append(code.substr(cursor));
  return out;
}

file_execution::Result execute_edit_file(const run::services::ActionContext& ctx,
                                         const research::EditFileBlock& block) {
  auto conn = run::store::get_connection(ctx.pool);
  if (!conn) return std::unexpected(conn.error());
  // Uses conn, so it must not be called once the connection has been given back below.
  auto fail = [&](std::string_view message) {
    return file_execution::store_error(ctx, conn->get(), block.path, block.title, message);
  };
  if (!code_steps::executors::is_safe_relative_path(block.path)) {
    return fail(fmt::format("Invalid path: '{}'", block.path));
  }
  auto* files = ctx.services.executors.artifact_files.get();
  if (files == nullptr)
    return fail(code_steps::executors::file_executor_unavailable("edit_file", block.path));

  auto readable = files->check_artifact_read_state(conn->get(), ctx.session_id, ctx.project_id,
                                                   block.path, block.title);
  if (!readable) return std::unexpected(readable.error());
  // An empty value ends the call as a success, with no edit made.
  if (!*readable) return {};
  auto code = files->load_artifact_version_code(conn->get(), (*readable)->version);
  // An outer error fails the step, while an empty inner value becomes a message for the model.
  if (!code) return std::unexpected(code.error());
  if (!*code) {
    return fail(fmt::format(
        "'{}' has no stored code to edit. Use <overwrite_file> to replace its contents.",
        block.path));
  }
  auto edited = apply_edit_file(**code, block.old_string, block.new_string, block.replace_all);
  if (!edited) return fail(edited.error());
  conn = std::unexpected(run::error::AgentError{});  // give the connection back before the write

  code_steps::executors::ArtifactFiles::Write write{
      std::move(**readable),       std::move(*edited),           block.title,
      std::string(ctx.session_id), std::string(ctx.project_id),  ctx.services.app_data_path,
      std::string(ctx.team_id),    std::string(ctx.user_context)};
  return files->write_agent_artifact_version(ctx.pool, write, ctx.st);
}

}  // namespace kestrin::agent::actions::edit_file
