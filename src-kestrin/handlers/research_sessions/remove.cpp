#include "handlers/research_sessions/remove.hpp"

#include <filesystem>
#include <system_error>

#include "common/app_data.hpp"
#include "common/logging.hpp"
#include "common/path_safety.hpp"
#include "credentials/scope.hpp"
#include "db/research_sessions.hpp"
#include "handlers/research_sessions/responses.hpp"
#include "handlers/research_sessions/stop.hpp"
#include "handlers/research_sessions/utils.hpp"
#include "handlers/runtime.hpp"

namespace kestrin::handlers::research_sessions::remove {
namespace {

constexpr std::string_view kRemoveTarget = "kestrin::handlers::research_sessions::delete";

void remove_session_dir(const std::string& session_id) {
  if (!is_single_path_segment(session_id)) {
    log::warn(kRemoveTarget,
              "[delete_session] Session id {} is not a single path segment; its folder is left "
              "alone",
              session_id);
    return;
  }
  const std::string dir = app_data_path() + "/sessions/" + session_id;
  std::error_code ec;
  // remove_all takes a link itself away, never what it points to.
  std::filesystem::remove_all(dir, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    log::warn(kRemoveTarget, "[delete_session] Failed to remove session dir {}: {}", dir,
              ec.message());
  }
}

}  // namespace

Response delete_session(Request& request, const handlers::ServerStatePtr& state) {
  const std::string session_id(request.param("session_id"));
  auto rt = runtime();
  if (!rt) return Response::error(500, "The backend is not running");
  {
    auto conn = state->global_pool.get();
    if (!conn) return utils::db_error_response(conn.error());
    auto project = utils::load_session_project_id(conn->get(), session_id);
    if (!project) return Response::error(500, project.error().display());
    switch (project->kind) {
      case utils::SessionProject::Kind::NoRow:
        return Response::error(404, "Session not found");
      case utils::SessionProject::Kind::NoProject:
        return responses::no_project_response(session_id);
      case utils::SessionProject::Kind::Project:
        break;
    }
  }
  rt->agent->stop_session_task(session_id, stop::kStopTimeoutSeconds);
  {
    auto conn = state->global_pool.get();
    if (!conn) return utils::db_error_response(conn.error());
    // The steps and the row go together: a failure leaves both, and a repeated delete finishes.
    if (auto removed = db::remove_session_with_steps(conn->get(), session_id); !removed) {
      return Response::error(500, removed.error().display());
    }
  }
  // Only now that no row is left: a message saved before this point may have started a task
  // after the first stop, or moved uploads into the folder, and nothing after it can.
  rt->agent->stop_session_task(session_id, stop::kStopTimeoutSeconds);
  remove_session_dir(session_id);
  rt->credentials->delete_credential_entry(credentials::kSessionService,
                                           credentials::session_credential_scope(session_id));
  rt->session_phases->set_session_phase(session_id, std::nullopt);
  log::info(kRemoveTarget, "[delete_session] Deleted session {}", session_id);
  return Response::empty(204);
}

}  // namespace kestrin::handlers::research_sessions::remove
