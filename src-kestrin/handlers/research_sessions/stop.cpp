/*
 * Stops a running session in three moves: check its row, stop the agent task, then write the new
 * state and answer from the row as read afterwards. Check and write each take their own pooled
 * connection, so the wait between them holds none. The status is tested only before the wait.
 */
#include "handlers/research_sessions/stop.hpp"

#include <fmt/format.h>

#include "agent/run/store/store.hpp"
#include "common/logging.hpp"
#include "handlers/research_sessions/responses.hpp"
#include "handlers/research_sessions/utils.hpp"
#include "handlers/runtime.hpp"

namespace kestrin::handlers::research_sessions::stop {
namespace {

constexpr std::string_view kStopTarget = "kestrin::handlers::research_sessions::stop";

}  // namespace

Response stop_session(Request& request, const handlers::ServerStatePtr& state) {
  const std::string session_id(request.param("session_id"));
  auto rt = runtime();
  if (!rt) return Response::error(500, "The backend is not running");
  {
    auto conn = state->global_pool.get();
    if (!conn) return utils::db_error_response(conn.error());
    auto row = utils::load_session_row(conn->get(), session_id);
    if (!row) return Response::error(500, row.error().display());
    if (!*row) return Response::error(404, "Session not found");
    // A second stop of the same session ends here with 400, since the first one has set the status
    // to "stopped".
    if ((*row)->status != "running") return Response::error(400, "Session is not running");
  }
  rt->agent->stop_session_task(session_id, kStopTimeoutSeconds);

  auto conn = state->global_pool.get();
  if (!conn) return utils::db_error_response(conn.error());
  // A failed update is reported to the client, and the phase then stays as it was.
  if (auto updated = agent::run::store::update_session_status(conn->get(), session_id, "stopped");
      !updated) {
    return Response::error(
        500, fmt::format("Failed to update session status: {}", updated.error().display()));
  }
  // Cleared before the reply is built, because the session's record includes its current phase.
  rt->session_phases->set_session_phase(session_id, std::nullopt);
  auto row = utils::load_session_row(conn->get(), session_id);
  if (!row) return Response::error(500, row.error().display());
  log::info(kStopTarget, "[stop_session] Stopped session {}", session_id);
  // Deleted while its task was being stopped.
  if (!*row) return Response::error(404, "Session not found");
  auto session = utils::build_session_response(conn->get(), std::move(**row));
  if (!session) return responses::no_project_response(session.error().session_id);
  return responses::session_response_json(*session);
}

}  // namespace kestrin::handlers::research_sessions::stop
