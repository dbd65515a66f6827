/*
 * Runs an artifact's latest content again and sends the answer from a task. run_project_artifact
 * first lets read_inputs gather the needed rows in RunInputs, checks the path and the runtime, and
 * returns an error at once if something is missing. Otherwise it moves the inputs into a spawned
 * task, where run_and_answer executes the code, asks for notes after a success and builds the
 * JSON. Executor errors pass through run_failure, which picks the status and text.
 */
#include "handlers/project_artifact_run.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "account/user_context.hpp"
#include "artifacts/artifact_files.hpp"
#include "artifacts/execution.hpp"
#include "common/logging.hpp"
#include "common/path_safety.hpp"
#include "db/artifact_list.hpp"
#include "db/artifact_outputs.hpp"
#include "db/artifacts.hpp"
#include "db/settings.hpp"
#include "handlers/artifact_answers.hpp"
#include "handlers/runtime.hpp"

namespace kestrin::handlers::project_artifact_run {
namespace {

namespace exec = artifacts::execution;
using artifact_answers::db_error_response;
using artifact_answers::statement_error_response;
using ojson = nlohmann::ordered_json;

constexpr std::string_view kProjectArtifactRunTarget = "kestrin::handlers::project_artifact_run";

// The user's standing context when the settings row switches it on; the empty text otherwise,
// and whenever it cannot be read.
std::string load_user_context(db::Connection& conn) {
  // Tests the query, then the row, then the column, so that no step dereferences an empty value;
  // an error here does not stop the run.
  auto row = db::query_settings_row(conn);
  if (!row || !*row || !(*row)->user_context) return {};
  auto dto = account::deserialize_user_context_dto(*(*row)->user_context);
  if (!dto || !dto->enabled) return {};
  return std::move(dto->global_context);
}

// What the run needs from the database, read before the connection goes back.
struct RunInputs {
  db::ProjectArtifactRow artifact;
  db::ProjectArtifactVersionRow content;
  std::optional<std::string> previous_summary;
  std::optional<std::string> previous_notes_json;
  std::optional<std::string> team_id;
  std::string user_context;
};

// Each failed step answers at once, so the order decides which error the client sees: an unknown
// artifact is reported before a missing version.
std::expected<RunInputs, Response> read_inputs(const handlers::ServerState& state,
                                               const std::string& project_id,
                                               const std::string& artifact_id) {
  auto conn = state.global_pool.get();
  if (!conn) return std::unexpected(db_error_response(conn.error()));
  RunInputs in;
  // By id alone, archived or not; a row of another project is no artifact of this one.
  auto artifact = db::find_artifact_by_id(conn->get(), artifact_id);
  if (!artifact) {
    if (db::is_not_found(artifact.error())) {
      return std::unexpected(Response::error(404, "Artifact not found"));
    }
    return std::unexpected(statement_error_response(artifact.error()));
  }
  if (artifact->project_id != project_id) {
    return std::unexpected(Response::error(404, "Artifact not found"));
  }
  in.artifact = std::move(*artifact);
  auto event = db::load_artifact_version(conn->get(), artifact_id, "latest");
  if (!event) return std::unexpected(statement_error_response(event.error()));
  if (!*event) return std::unexpected(Response::error(404, "Artifact has no versions"));
  // The timeline entry only points at a content row, and the code is in that row, so a second
  // lookup by version_id is needed.
  auto content = db::query_artifact_version_by_id(conn->get(), (*event)->version_id);
  if (!content) {
    if (db::is_not_found(content.error())) {
      return std::unexpected(Response::error(404, "Artifact has no versions"));
    }
    return std::unexpected(statement_error_response(content.error()));
  }
  in.content = std::move(*content);
  // Keyed by the content row and not by the artifact: the summary and notes of an earlier run are
  // passed on only if that run used this same content. With no earlier output both fields stay
  // empty.
  auto previous = db::load_newest_output(conn->get(), in.content.id);
  if (!previous) return std::unexpected(statement_error_response(previous.error()));
  if (*previous) {
    in.previous_summary = (*previous)->summary;
    in.previous_notes_json = (*previous)->notes_json;
  }
  auto team = db::query_project_team_id(conn->get(), project_id);
  if (!team) return std::unexpected(statement_error_response(team.error()));
  in.team_id = std::move(*team);
  in.user_context = load_user_context(conn->get());
  return in;
}

// Maps an executor error to the client's response. A Db error is answered from e.db, like a failed
// connection in read_inputs; the other cases log here first, and Unavailable keeps its cause in
// the log and out of the answer. The return after the switch covers a value that matches no case.
Response run_failure(const exec::ArtifactExecutionError& e, std::string_view project_id) {
  using Kind = exec::ArtifactExecutionError::Kind;
  switch (e.kind) {
    case Kind::Db:
      return db_error_response(e.db);
    case Kind::EnvironmentNotRegistered:
      log::error(kProjectArtifactRunTarget,
                 "[run_project_artifact] environment not registered for project '{}'", e.detail);
      return Response::error(
          500, fmt::format("Environment not found for project '{}'. Activate the project before "
                           "running artifacts.",
                           e.detail));
    case Kind::SharedEnvironmentMissing:
      log::error(kProjectArtifactRunTarget,
                 "[run_project_artifact] shared session venv '{}' not found in metadata", e.detail);
      return Response::error(500, fmt::format("Shared session venv '{}' is not ready", e.detail));
    case Kind::FileNotPrepared:
      log::error(kProjectArtifactRunTarget,
                 "[run_project_artifact] failed to prepare artifact file: {}", e.detail);
      return Response::error(500, fmt::format("Failed to prepare artifact file: {}", e.detail));
    case Kind::BackgroundTask:
      log::error(kProjectArtifactRunTarget, "[run_project_artifact] background task panicked: {}",
                 e.detail);
      return Response::error(500,
                             fmt::format("Internal error while running artifact: {}", e.detail));
    case Kind::Unavailable:
      log::error(kProjectArtifactRunTarget,
                 "[run_project_artifact] cannot run artifacts of project '{}': {}", project_id,
                 e.display());
      return Response::error(500, "Code execution is not available");
  }
  return Response::error(500, e.display());
}

ojson run_answer(const db::ProjectArtifactOutputRow& row) {
  ojson out;
  out["id"] = row.id;
  out["artifact_version_id"] = row.artifact_version_id;
  out["status"] = row.status;
  // A run without a snapshot yields an explicit null, so the key is present in every successful
  // answer.
  out["output_snapshot"] = row.output_snapshot ? ojson(*row.output_snapshot) : ojson(nullptr);
  out["created_at"] = db::format_utc_timestamp(row.created_at);
  return out;
}

// The run, its notes and the answer; on a task of the backend's, never on a server worker, since
// a run may wait for its turn among the Python runs and then take up to its time limit.
Response run_and_answer(RunInputs in, const std::string& project_id, const std::string& artifact_id,
                        const handlers::ServerState& state, const Runtime& rt,
                        std::stop_token unwanted) {
  exec::RunContext context{state.global_pool, rt.children.get(), rt.artifact_run_time_limit,
                           std::move(unwanted)};

  std::string code = in.content.code.value_or(std::string());
  exec::ArtifactRun run;
  run.version_id = in.content.id;
  // The code is copied and not moved, because the notes step may still need it after run has been
  // given away to the executor.
  run.code = code;
  run.project_dir = artifacts::artifact_files::project_folder(project_id);
  run.artifacts_dir = run.project_dir / "artifacts";
  run.artifact_file = artifacts::artifact_files::artifact_file_path(project_id, in.artifact.path);
  run.previous_summary = std::move(in.previous_summary);
  run.previous_notes_json = std::move(in.previous_notes_json);
  run.project_id = project_id;
  run.artifact_id = artifact_id;
  run.artifact_path = in.artifact.path;

  // An expected needs a state from the start, and this error is only the placeholder; the try
  // block or its handler replaces it.
  std::expected<exec::ExecutedArtifact, exec::ArtifactExecutionError> executed =
      std::unexpected(exec::ArtifactExecutionError::unavailable());
  // A std::exception leaving this function would skip answer.send in the task, so it is turned
  // into an error value that run_failure answers with 500.
  try {
    executed = rt.artifact_executor->execute_artifact(std::move(run), context);
  } catch (const std::exception& e) {
    executed = std::unexpected(exec::ArtifactExecutionError::background_task(e.what()));
  }
  if (!executed) return run_failure(executed.error(), project_id);

  const db::ProjectArtifactOutputRow& output = executed->output;
  if (output.status == "success") {
    exec::NotesRequest notes;
    notes.summary = output.summary;
    notes.chart_image = executed->figure_image;
    notes.output_id = output.id;
    notes.code = executed->code ? std::move(*executed->code) : std::move(code);
    notes.team_id = in.team_id.value_or(std::string());
    notes.user_context = std::move(in.user_context);
    // Awaited, and its outcome dropped: the answer is the output as the run inserted it.
    try {
      (void)rt.artifact_executor->generate_notes(std::move(notes), context);
    } catch (const std::exception&) {
    }
  }
  return Response::json(200, run_answer(output));
}

}  // namespace

Response run_project_artifact(Request& request, const ServerStatePtr& state) {
  std::string project_id(request.param("project_id"));
  std::string artifact_id(request.param("artifact_id"));

  // Has to come before the path check, since the path is known only from the artifact row. An
  // unknown artifact is therefore a 404 even when the project id would be refused with 400.
  auto inputs = read_inputs(*state, project_id, artifact_id);
  if (!inputs) return std::move(inputs.error());

  // The run writes <app data>/projects/<project_id>/artifacts/<path>.
  if (!is_single_path_segment(project_id) || !is_safe_relative_path(inputs->artifact.path)) {
    return Response::error(400, "Invalid artifact path");
  }

  // Holding the shared_ptr, here and in the task's capture, keeps the Runtime alive until the run
  // has ended. The members tested next are dereferenced or handed to the executor without another
  // check.
  std::shared_ptr<const Runtime> rt = runtime();
  if (!rt || !rt->artifact_executor || !rt->children || !rt->tasks) {
    return run_failure(exec::ArtifactExecutionError::unavailable(), project_id);
  }
  // The response is made from answer before answer is moved into the task, which ties what the
  // task sends to the response returned here.
  http_server::LaterAnswer answer;
  Response later = Response::later(answer);
  // The task can outlive this call and the request, so what it uses is moved or copied into the
  // closure, the client_gone token included. The lambda is mutable because its body moves the
  // inputs onward.
  auto spawned = rt->tasks->spawn(
      "artifact run",
      [in = std::move(*inputs), project_id, artifact_id = std::move(artifact_id), state, rt,
       answer = std::move(answer), client_gone = request.client_gone](std::stop_token own) mutable {
        // One token for "no longer wanted": the client went away, or the backend is stopping.
        std::stop_source unwanted;
        // A stop_callback whose token is already stopped runs in its constructor, so a stop that
        // came before the task started still counts. The callbacks refer to unwanted and must stay
        // declared after it: they are then destroyed first.
        std::stop_callback on_own(own, [&unwanted] { unwanted.request_stop(); });
        std::stop_callback on_backend_stop(rt->stop, [&unwanted] { unwanted.request_stop(); });
        std::stop_callback on_gone(client_gone, [&unwanted] { unwanted.request_stop(); });
        answer.send(run_and_answer(std::move(in), project_id, artifact_id, *state, *rt,
                                   unwanted.get_token()));
      });
  // No task exists to send an answer in this case, so the error is returned directly in place of
  // later.
  if (!spawned) {
    log::error(kProjectArtifactRunTarget, "[run_project_artifact] background task panicked: {}",
               spawned.error().display());
    return Response::error(
        500, fmt::format("Internal error while running artifact: {}", spawned.error().display()));
  }
  return later;
}

}  // namespace kestrin::handlers::project_artifact_run
