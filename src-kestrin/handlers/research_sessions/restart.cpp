/*
 * Resolves a session to its project and hands that project's app restart to work that runs later.
 * The request body is read first, then the project is looked up on a connection held for that
 * block only, and the queued work gets its own copies of both.
 */
#include "handlers/research_sessions/restart.hpp"

#include <string>

#include "handlers/later_work.hpp"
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
      // A missing session answers 404, while a session whose row names no project answers 500;
      // only the last case goes on, so past the switch `project_id` comes from the row.
      case utils::SessionProject::Kind::NoRow:
        return Response::error(404, "Session not found");
      case utils::SessionProject::Kind::NoProject:
        return responses::no_project_response(session_id);
      case utils::SessionProject::Kind::Project:
        project_id = std::move(project->project_id);
    }
  }
  // The restart waits for the app's health checks, up to minutes: not on a worker.
  return answer_later("app preview restart",
                      [dto = std::move(*body), project_id](std::stop_token st) {
                        // Uses only what the lambda owns, since this function's locals may be gone
                        // by the time it runs.
                        return preview_restart::restart_flarn_app(dto, project_id, st);
                      });
}

}  // namespace kestrin::handlers::research_sessions::restart
