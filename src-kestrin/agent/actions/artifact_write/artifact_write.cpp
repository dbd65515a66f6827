/*
 * Guards and performs the agent's changes to project artifacts. check_artifact_read_state finds
 * the artifact by path, asks current_version_read whether the session has seen its newest version,
 * and returns the artifact with that version or stores a refusal. write_agent_artifact_version
 * then stores new code as a version and runs it; it does not repeat the check, so a caller has to
 * make it first. The look-ups turn a "not found" error into an empty value, which keeps a missing
 * row apart from a failed query.
 */
#include "agent/actions/artifact_write/artifact_write.hpp"

#include <fmt/format.h>

#include "artifacts/version_writer.hpp"
#include "common/path_safety.hpp"
#include "db/research_steps.hpp"
#include "research/step_content.hpp"

namespace kestrin::agent::actions::artifact_write {

namespace {

using code_steps::code_execution::CodeStepError;

CodeStepError error_of(const db::SqlError& e) { return CodeStepError{e.display()}; }

// Three outcomes come out of two: a row, an empty optional for "not found", and an error for
// anything else. Callers must therefore test the result first and the optional second.
template <class T>
db::SqlResult<std::optional<T>> optional_row(db::SqlResult<T> r) {
  if (r) return std::optional<T>(std::move(*r));
  if (db::is_not_found(r.error())) return std::optional<T>();
  return std::unexpected(r.error());
}

}  // namespace

db::SqlResult<std::optional<db::ProjectArtifactRow>> find_artifact_by_path(
    db::Connection& conn, std::string_view project_id, std::string_view path) {
  return optional_row(db::query_artifact_by_project_and_path(conn, project_id, path));
}

db::SqlResult<std::optional<db::ArtifactVersionEventRow>> current_version(
    db::Connection& conn, std::string_view artifact_id) {
  return optional_row(db::query_latest_artifact_event(conn, artifact_id));
}

db::SqlResult<std::optional<std::string>> load_artifact_version_code(db::Connection& conn,
                                                                     std::string_view version_id) {
  auto code = optional_row(db::query_version_code(conn, version_id));
  if (!code) return std::unexpected(code.error());
  if (!*code) return std::optional<std::string>();
  // Two optionals are nested here: the outer one, tested above, is empty when there is no such
  // version, and the inner one, returned as it is, is empty when the version's code is NULL.
  return std::move(**code);
}

std::string not_read_message(std::string_view path) {
  return fmt::format(
      "'{}' hasn't been read at its current version this session. Use <read_file path=\"{}\" /> "
      "first.",
      path, path);
}

db::SqlResult<bool> current_version_read(db::Connection& conn, std::string_view session_id,
                                         const db::ProjectArtifactRow& artifact) {
  // The artifact is looked up afresh by project and path, so the answer concerns whatever holds
  // that path now and not the row the caller read earlier.
  auto again = find_artifact_by_path(conn, artifact.project_id, artifact.path);
  if (!again) return std::unexpected(again.error());
  if (!*again) return false;
  auto event = current_version(conn, (*again)->id);
  if (!event) return std::unexpected(event.error());
  if (!*event) return false;
  // Only the newest event counts. If this session wrote version 3 and another session then wrote
  // version 4, this test fails and a read of version 4 is needed.
  if ((*event)->session_id && *(*event)->session_id == session_id) return true;
  auto steps = db::load_session_steps(conn, session_id);
  if (!steps) return std::unexpected(steps.error());
  for (const auto& step : *steps) {
    if (step.step_type != "result") continue;
    auto content = research::deserialize_step_content(step.content_json);
    // A step whose content cannot be read is passed over, so one bad row cannot fail the whole
    // check; it just does not count as a read.
    if (!content) continue;
    const auto* read = content->get_if<research::ReadFileResultContent>();
    // The version must be equal, not merely present: a successful read of version 3 stops counting
    // once version 4 exists. The path is compared byte for byte with the artifact's own.
    if (read != nullptr && read->status == "success" && read->path == artifact.path &&
        read->version == (*event)->version_number) {
      return true;
    }
  }
  return false;
}

// A caller has three results to tell apart: an error when the database failed, an empty optional
// when a refusal was stored and the action should stop, and a value when it may go on.
CodeStepResult<std::optional<Readable>> check_artifact_read_state(
    db::Connection& conn, std::string_view session_id, std::string_view project_id,
    std::string_view path, std::string_view title, const db::AppendStepSettings& settings) {
  // Storing the refusal can itself fail, and then the caller gets that error in place of the empty
  // optional.
  auto refuse = [&](std::string message) -> CodeStepResult<std::optional<Readable>> {
    auto stored = code_steps::code_execution::insert_error_result_step(conn, session_id, path,
                                                                       title, message, settings);
    if (!stored) return std::unexpected(stored.error());
    return std::optional<Readable>();
  };
  // The path is checked before it is used in any query.
  if (!is_safe_relative_path(path)) return refuse(fmt::format("Invalid path: '{}'", path));
  auto artifact = find_artifact_by_path(conn, project_id, path);
  if (!artifact) return std::unexpected(error_of(artifact.error()));
  if (!*artifact) {
    return refuse(fmt::format(
        "No artifact found at path '{}' in this project. Use <execute_python>, <writeup>, or "
        "<flarn_app> to create a new file.",
        path));
  }
  auto read = current_version_read(conn, session_id, **artifact);
  if (!read) return std::unexpected(error_of(read.error()));
  if (!*read) return refuse(not_read_message(path));
  // current_version_read returns only a yes or no, so the event is fetched again for the result.
  // If it has gone by then, the answer is the same refusal as for an unread version.
  auto event = current_version(conn, (*artifact)->id);
  if (!event) return std::unexpected(error_of(event.error()));
  if (!*event) return refuse(not_read_message(path));
  return std::optional<Readable>(Readable{std::move(**artifact), std::move(**event)});
}

CodeStepResult<void> write_agent_artifact_version(
    const code_steps::code_execution::CodeExecutionServices& services, const db::DbPool& pool,
    const AgentWrite& write, std::stop_token st) {
  code_steps::code_execution::WrittenArtifactRun run;
  {
    // The connection lives only in this block, so it is released before the run, which gets the
    // pool itself and may take long.
    auto conn = pool.get();
    if (!conn) return std::unexpected(CodeStepError{conn.error().display()});
    // Asking for the kind first means that a failure here returns before a new version has been
    // written.
    auto kind = db::query_artifact_kind(conn->get(), write.artifact.id);
    if (!kind) return std::unexpected(error_of(kind.error()));
    auto written = artifacts::version_writer::write_artifact_version(
        conn->get(), write.project_id, write.artifact.id, write.code, write.session_id,
        "agent_generated");
    if (!written) {
      // Once the error step is stored the function returns success without running anything; a
      // caller cannot take success to mean that a version was written.
      return code_steps::code_execution::insert_error_result_step(
          conn->get(), write.session_id, write.artifact.path, write.title,
          fmt::format("Failed to write new version: {}", written.error().display()),
          services.step_writes);
    }
    // The values are matched by position and many of them are strings, so two swapped entries
    // would still compile. Keep this order in step with the members of WrittenArtifactRun.
    run = {*kind,
           written->version.id,
           written->version_number,
           write.session_id,
           write.project_id,
           write.title,
           write.code,
           write.artifact.path,
           write.artifact.id,
           write.app_data_path,
           write.team_id,
           write.user_context};
  }
  return code_steps::code_execution::run_written_artifact(services, pool, run, st);
}

}  // namespace kestrin::agent::actions::artifact_write
