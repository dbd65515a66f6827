#include "handlers/research_sessions/restart.hpp"

#include <string>

#include "handlers/preview_restart.hpp"
#include "handlers/research_sessions/responses.hpp"
#include "handlers/research_sessions/utils.hpp"

namespace kestrin::handlers::research_sessions::restart {

Response restart_session_flarn_app(Request& request, const handlers::ServerStatePtr& state) {
  const std::string session_id(request.param("session_id"));
  auto body = preview_restart::extract_restart_flarn_app_request(request);
  if (!body) return std::move(body.error());
  std::string project_id;
  {
    auto conn = state->global_pool.get();
    if (!conn) return utils::db_error_response(conn.error());
    auto project = utils::load_session_project_id(conn->get(), session_id);
    if (!project) return utils::statement_error_response(project.error());
    switch (project->kind) {
      case utils::SessionProject::Kind::NoRow:
        return Response::error(404, "Session not found");
      case utils::SessionProject::Kind::NoProject:
        return responses::no_project_response(session_id);
      case utils::SessionProject::Kind::Project:
        project_id = std::move(project->project_id);
    }
  }
  return preview_restart::restart_flarn_app(*body, project_id);
}

}  // namespace kestrin::handlers::research_sessions::restart
