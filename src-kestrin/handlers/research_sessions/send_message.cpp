/*
 * Continues a session with a new message: reads the form, stops the task still running, saves the
 * message with its files, starts a new task and answers with the saved step's id and the session.
 * The order matters: the old task is stopped and its interruption recorded before the message is
 * saved, and the new task starts only after the save. Each block takes its own pooled connection,
 * so this function holds none while a task is stopped or started.
 */
#include "handlers/research_sessions/send_message.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "agent/run/store/store.hpp"
#include "common/app_data.hpp"
#include "common/logging.hpp"
#include "common/utf8.hpp"
#include "db/unrecorded_endings.hpp"
#include "handlers/research_sessions/form.hpp"
#include "handlers/research_sessions/responses.hpp"
#include "handlers/research_sessions/stop.hpp"
#include "handlers/research_sessions/utils.hpp"
#include "handlers/runtime.hpp"
#include "json/json.hpp"

namespace kestrin::handlers::research_sessions::send_message {
namespace {

constexpr std::string_view kSendMessageTarget =
    "kestrin::handlers::research_sessions::send_message";

// The stored content of the step that marks a run cut short by a new message. `message` is set to
// null rather than left out, so its key is still written.
std::string interrupted_step() {
  nlohmann::json content;
  content["content_type"] = "system";
  content["event"] = "interrupted";
  content["message"] = nullptr;
  content["title"] = "Interrupted by user";
  return json::dump_sorted(content);
}

}  // namespace

Response send_message(Request& request, const handlers::ServerStatePtr& state) {
  const std::string session_id(request.param("session_id"));
  auto body = form::FormBody::open(request);
  if (!body) return std::move(body.error());
  std::string message;
  // Stays "typed" when the form has no such field; the callback below covers a field that comes
  // without a value.
  std::string source = "typed";
  auto form = form::read_upload_form(*body, app_data_path(), {"message", "source"},
                                     [&](std::string_view name, std::optional<std::string> value) {
                                       if (name == "message") {
                                         message = value.value_or("");
                                       } else {
                                         // Takes every name but "message", so a third name in the
                                         // list above would need a branch of its own.
                                         source = value.value_or("typed");
                                       }
                                     });
  if (!form) return error_response(form.error());
  const std::string trimmed(utf8::trim(message));
  // A message of blanks counts as empty: alone it answers 400, with one file it goes on as an
  // empty text.
  if (trimmed.empty() && form->files.empty()) {
    return Response::error(400, "message or files required");
  }
  auto rt = runtime();
  if (!rt) return Response::error(500, "The backend is not running");

  std::optional<std::string> project_id;
  {
    auto conn = state->global_pool.get();
    if (!conn) return utils::db_error_response(conn.error());
    auto project = utils::load_session_project_id(conn->get(), session_id);
    if (!project || project->kind == utils::SessionProject::Kind::NoRow) {
      return Response::error(404, "Session not found");
    }
    // The ending of the run before comes before the new message.
    db::write_unrecorded_ending(conn->get(), session_id);
    // A session without a project is not turned away here: the id stays empty and is passed on to
    // the save as such.
    if (project->kind == utils::SessionProject::Kind::Project) project_id = project->project_id;
  }
  // Every outcome but NoTask counts as an interruption; with NoTask neither the status nor the
  // step is written.
  if (rt->agent->stop_session_task(session_id, stop::kStopTimeoutSeconds) !=
      agent::run::session_agent::StopOutcome::NoTask) {
    auto conn = state->global_pool.get();
    if (!conn) return utils::db_error_response(conn.error());
    // Records of what happened: their failure changes nothing that follows.
    (void)agent::run::store::update_session_status(conn->get(), session_id, "interrupted");
    (void)agent::run::store::insert_research_step(conn->get(), session_id, "system",
                                                  interrupted_step());
  }
  rt->session_phases->set_session_phase(session_id, std::nullopt);

  std::optional<types::SendMessageResponse> reply;
  bool no_project = false;
  {
    auto conn = state->global_pool.get();
    if (!conn) return utils::db_error_response(conn.error());
    // A session continued after a restart runs its code in its project's environment, whose
    // entry an earlier version may have let the start drop: the message registers it as it is
    // written.
    auto step = utils::save_session_message(conn->get(), session_id, trimmed, source, form->files,
                                            project_id, form->staging ? &*form->staging : nullptr,
                                            rt->registration_wait);
    // Returning here leaves the new task unstarted, and a task stopped above stays stopped.
    if (!step) return std::move(step.error());
    (void)agent::run::store::update_session_status(conn->get(), session_id, "running");
    // Read after the status update, so that the answer shows the session as this message leaves
    // it. The outer value is missing on a database error, the inner one when the row is gone.
    auto row = utils::load_session_row(conn->get(), session_id);
    if (row && !*row) return Response::error(404, "Session not found");
    if (row) {
      auto session = utils::build_session_response(conn->get(), std::move(**row));
      if (session) {
        reply = types::SendMessageResponse{step->id, std::move(*session)};
      } else {
        no_project = true;
      }
    }
  }
  if (!utils::start_session_task_confirmed(state->global_pool, session_id)) {
    return Response::error(404, "Session not found");
  }
  log::info(kSendMessageTarget, "[send_message] Restarted loop for session {}", session_id);
  if (no_project) return responses::no_project_response(session_id);
  // Reached when reading the row back failed: the message is saved and the task started all the
  // same.
  if (!reply) return Response::error(500, "Session not found");
  return Response::json(200, types::to_json(*reply));
}

}  // namespace kestrin::handlers::research_sessions::send_message
