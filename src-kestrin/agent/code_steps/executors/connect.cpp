/*
 * Adapts one shared CodeExecutionServices to two interfaces: ArtifactFiles, used by the agent's
 * file actions, and ArtifactExecutor, used for runs started outside the agent. A call copies or
 * moves the caller's struct into the callee's request type, forwards it with the stop token where
 * there is one, and turns a failure into the error type of its own interface. The adapters and the
 * stored lambdas each hold a shared_ptr to the services, so the services live as long as the last
 * of them.
 */
#include "agent/code_steps/executors/connect.hpp"

#include <fmt/format.h>

#include "agent/actions/artifact_write/artifact_write.hpp"
#include "agent/actions/execute_flarn_app/execute_flarn_app.hpp"
#include "agent/code_steps/note_generation/service.hpp"
#include "agent/code_steps/result_summary/result_summary.hpp"
#include "artifacts/artifact_run/artifact_run.hpp"
#include "db/artifacts.hpp"

namespace kestrin::agent::code_steps::executors {

namespace {

using code_execution::CodeExecutionServices;
using executors::AgentResult;
using executors::ArtifactFiles;
using run::error::AgentError;
namespace exec = artifacts::execution;
namespace run_ns = artifacts::artifact_run;

// Both overloads keep only the display text. Callers that receive the AgentError can show the
// cause but can no longer branch on which kind of database or code step error it was.
AgentError agent_error(const db::SqlError& e) { return AgentError::other(e.display()); }
AgentError agent_error(const code_execution::CodeStepError& e) {
  return AgentError::other(e.display());
}

// Drops the success value, because the agent interface only reports whether the step failed. Only
// the error is read, so one template serves results of different value types.
template <class T>
AgentResult<void> as_agent(const code_execution::CodeStepResult<T>& r) {
  if (!r) return std::unexpected(agent_error(r.error()));
  return {};
}

// PythonScript leaves the switch and shares the final return, which also covers a value outside
// the enum. Without a default label, compilers can warn when a new CodeKind is not handled here.
db::ArtifactKind db_kind(ArtifactFiles::CodeKind kind) {
  switch (kind) {
    case ArtifactFiles::CodeKind::Writeup:
      return db::ArtifactKind::Writeup;
    case ArtifactFiles::CodeKind::App:
      return db::ArtifactKind::App;
    case ArtifactFiles::CodeKind::PythonScript:
      break;
  }
  return db::ArtifactKind::Python;
}

// Methods that take a Connection work on the caller's connection. The two that take a pool borrow
// a connection for one lookup, then pass the pool on to the longer operation.
class AgentArtifactFiles final : public ArtifactFiles {
 public:
  explicit AgentArtifactFiles(std::shared_ptr<const CodeExecutionServices> services)
      : services_(std::move(services)) {}

  AgentResult<std::optional<Artifact>> find_artifact_by_path(db::Connection& conn,
                                                             std::string_view project_id,
                                                             std::string_view path) override {
    auto row = actions::artifact_write::find_artifact_by_path(conn, project_id, path);
    if (!row) return std::unexpected(agent_error(row.error()));
    // Absence is a success: the outer expected reports a failed query, the inner optional a
    // missing row. A path with no artifact therefore gives a result that tests true but holds an
    // empty optional, and callers have to check both levels.
    if (!*row) return std::optional<Artifact>();
    return std::optional<Artifact>(Artifact{(*row)->id, (*row)->path});
  }

  AgentResult<std::optional<Version>> current_version(db::Connection& conn,
                                                      const Artifact& artifact) override {
    auto event = actions::artifact_write::current_version(conn, artifact.id);
    if (!event) return std::unexpected(agent_error(event.error()));
    if (!*event) return std::optional<Version>();
    // The id stored here is the version_id of the row, the value load_artifact_version_code later
    // passes on as version.id.
    return std::optional<Version>(Version{(*event)->version_id, (*event)->version_number});
  }

  AgentResult<std::optional<std::string>> load_artifact_version_code(
      db::Connection& conn, const Version& version) override {
    auto code = actions::artifact_write::load_artifact_version_code(conn, version.id);
    if (!code) return std::unexpected(agent_error(code.error()));
    return std::move(*code);
  }

  AgentResult<CodeKind> lookup_artifact_code_kind(db::Connection& conn,
                                                  const Artifact& artifact) override {
    auto kind = db::query_artifact_kind(conn, artifact.id);
    if (!kind) return std::unexpected(agent_error(kind.error()));
    // The reverse of db_kind, with the same fallback to Python. A new kind has to be added to both
    // switches, or it would come back as a Python script after a round trip.
    switch (*kind) {
      case db::ArtifactKind::Writeup:
        return CodeKind::Writeup;
      case db::ArtifactKind::App:
        return CodeKind::App;
      case db::ArtifactKind::Python:
        break;
    }
    return CodeKind::PythonScript;
  }

  AgentResult<std::optional<Readable>> check_artifact_read_state(db::Connection& conn,
                                                                 std::string_view session_id,
                                                                 std::string_view project_id,
                                                                 std::string_view path,
                                                                 std::string_view title) override {
    // step_writes goes along because the guard stores its own error result when it refuses. An
    // empty optional then means the refusal is already recorded, so the caller should stop without
    // storing a second error.
    auto r = actions::artifact_write::check_artifact_read_state(conn, session_id, project_id, path,
                                                                title, services_->step_writes);
    if (!r) return std::unexpected(agent_error(r.error()));
    if (!*r) return std::optional<Readable>();
    return std::optional<Readable>(
        Readable{{(*r)->artifact.id, (*r)->artifact.path},
                 {(*r)->version.version_id, (*r)->version.version_number}});
  }

  AgentResult<void> write_agent_artifact_version(const db::DbPool& pool, const Write& write,
                                                 std::stop_token st) override {
    // Declared outside the block so that the row outlives the connection it was read through.
    db::ProjectArtifactRow artifact;
    {
      // The inner scope ends the connection's lifetime before the write starts. Holding it longer
      // would keep a pooled connection busy while the write, which receives the pool, may need one
      // itself.
      auto conn = pool.get();
      if (!conn) return std::unexpected(AgentError::other(conn.error().display()));
      // The target carries only an id and a path, while the write needs the full row, so it is
      // read again by id.
      auto row = db::find_artifact_by_id(conn->get(), write.target.artifact.id);
      if (!row) return std::unexpected(agent_error(row.error()));
      artifact = std::move(*row);
    }
    // Initialised by position, and most neighbours are strings, so two swapped entries would still
    // compile. Check this list against AgentWrite whenever either struct changes.
    actions::artifact_write::AgentWrite w{
        std::move(artifact), write.code,          write.title,   write.session_id,
        write.project_id,    write.app_data_path, write.team_id, write.user_context};
    return as_agent(actions::artifact_write::write_agent_artifact_version(*services_, pool, w, st));
  }

  AgentResult<void> run_written_artifact(const db::DbPool& pool, const Run& run,
                                         std::stop_token st) override {
    std::string version_id;
    {
      // Same pattern as in write_agent_artifact_version: the connection is given up before the run
      // begins. Run has no version id, so the id is looked up from the artifact.
      auto conn = pool.get();
      if (!conn) return std::unexpected(AgentError::other(conn.error().display()));
      auto event = actions::artifact_write::current_version(conn->get(), run.artifact.id);
      if (!event) return std::unexpected(agent_error(event.error()));
      // Unlike in current_version, a missing version is an error here, since the run request needs
      // a version id.
      if (!*event) {
        return std::unexpected(
            AgentError::other(fmt::format("Artifact at path '{}' has no versions.", run.path)));
      }
      version_id = (*event)->version_id;
    }
    code_execution::WrittenArtifactRun w;
    w.kind = db_kind(run.kind);
    w.version_id = std::move(version_id);
    w.version_number = run.version_number;
    w.session_id = run.session_id;
    w.project_id = run.project_id;
    w.title = run.title;
    w.code = run.code;
    w.artifact_path = run.path;
    w.artifact_id = run.artifact.id;
    w.app_data_path = run.app_data_path;
    w.team_id = run.team_id;
    w.user_context = run.user_context;
    return as_agent(code_execution::run_written_artifact(*services_, pool, w, st));
  }

 private:
  std::shared_ptr<const CodeExecutionServices> services_;
};

// Maps each run failure to the matching route error. Internal, and any value outside the enum,
// ends as background_task.
exec::ArtifactExecutionError route_error(const run_ns::ArtifactRunError& e) {
  using Kind = run_ns::ArtifactRunError::Kind;
  switch (e.kind) {
    case Kind::EnvironmentNotFound:
      return exec::ArtifactExecutionError::environment_not_registered(e.detail);
    case Kind::SharedEnvironmentNotReady:
      return exec::ArtifactExecutionError::shared_environment_missing(e.detail);
    case Kind::Io:
      return exec::ArtifactExecutionError::file_not_prepared(e.detail);
    case Kind::Database:
      // Passes the database error itself, where the other cases pass only the detail text.
      return exec::ArtifactExecutionError::database(e.db);
    case Kind::Internal:
      break;
  }
  return exec::ArtifactExecutionError::background_task(e.detail);
}

// Both methods are const and only read the services pointer, which lets artifact_executor hand the
// object out as a pointer to const.
class RouteArtifactExecutor final : public exec::ArtifactExecutor {
 public:
  explicit RouteArtifactExecutor(std::shared_ptr<const CodeExecutionServices> services)
      : services_(std::move(services)) {}

  // The run is taken by value so its fields can be moved into the request. The time limit, pool
  // and stop token come from the context instead.
  std::expected<exec::ExecutedArtifact, exec::ArtifactExecutionError> execute_artifact(
      exec::ArtifactRun run, const exec::RunContext& context) const override {
    run_ns::ArtifactRunRequest request;
    request.project_id = std::move(run.project_id);
    request.artifact_id = std::move(run.artifact_id);
    request.version_id = std::move(run.version_id);
    request.code = std::move(run.code);
    request.relative_path = std::move(run.artifact_path);
    // The names differ on the two sides: artifacts_dir becomes package_root and project_dir
    // becomes run_folder.
    request.package_root = std::move(run.artifacts_dir);
    request.run_folder = std::move(run.project_dir);
    request.summary = std::move(run.previous_summary);
    request.notes_json = std::move(run.previous_notes_json);
    request.time_limit = context.time_limit;
    auto outcome = services_->executor->execute_artifact(context.pool, request, context.stop);
    if (!outcome) return std::unexpected(route_error(outcome.error()));
    return exec::ExecutedArtifact{std::move(outcome->output), std::move(outcome->thumbnail),
                                  std::move(outcome->code)};
  }

  std::expected<void, exec::NotesError> generate_notes(
      exec::NotesRequest request, const exec::RunContext& context) const override {
    note_generation::service::NotesInput input;
    input.step_id = std::move(request.step_id);
    input.output_id = std::move(request.output_id);
    input.code = std::move(request.code);
    input.summary = std::move(request.summary);
    // Nothing is encoded here, so chart_image has to hold base64 text already.
    input.image_base64 = std::move(request.chart_image);
    input.team_id = std::move(request.team_id);
    input.user_context = std::move(request.user_context);
    auto notes =
        note_generation::service::generate_notes(services_->llm, context.pool, input, context.stop);
    // Checked before the error, so a stopped call reports the stop even when an error is set as
    // well.
    if (notes.stopped) return std::unexpected(exec::NotesError{"notes generation was stopped"});
    if (notes.error) return std::unexpected(exec::NotesError{*notes.error});
    return {};
  }

 private:
  std::shared_ptr<const CodeExecutionServices> services_;
};

}  // namespace

std::shared_ptr<ArtifactFiles> agent_artifact_files(
    std::shared_ptr<const CodeExecutionServices> services) {
  return std::make_shared<AgentArtifactFiles>(std::move(services));
}

std::shared_ptr<const exec::ArtifactExecutor> artifact_executor(
    std::shared_ptr<const CodeExecutionServices> services) {
  return std::make_shared<const RouteArtifactExecutor>(std::move(services));
}

// Call this while the Executors value is still being built, before it is shared. The fields for
// the shared environment, dependency operations, module scan and credential names keep what they
// had.
void connect_code_executors(executors::Executors& ex,
                            std::shared_ptr<const CodeExecutionServices> services) {
  // Captures the services by value. A reference would dangle, because the stored function outlives
  // this call.
  ex.execute_code_block = [services](const db::DbPool& pool, const executors::CodeBlockRun& run,
                                     std::stop_token st) -> AgentResult<void> {
    code_execution::CodeBlock block{run.session_id,    run.project_id, run.step_type,
                                    run.title,         run.code,       run.filename,
                                    run.app_data_path, run.team_id,    run.user_context};
    return as_agent(code_execution::execute_code_block(*services, pool, block, st));
  };
  ex.execute_flarn_app_block = [services](const db::DbPool& pool, const executors::AppBlockRun& run,
                                          std::stop_token st) -> AgentResult<void> {
    // AppBlock takes no step type or user context, so this positional list is shorter than the
    // CodeBlock one above.
    actions::execute_flarn_app::AppBlock block{run.session_id, run.project_id, run.title,
                                               run.code,       run.filename,   run.app_data_path,
                                               run.team_id};
    return as_agent(
        actions::execute_flarn_app::execute_flarn_app_block(*services, pool, block, st));
  };
  ex.artifact_files = agent_artifact_files(services);
  ex.summarize_result = [](std::string_view raw) { return result_summary::summarize_result(raw); };
}

}  // namespace kestrin::agent::code_steps::executors
