#include "handlers/research_projects/flarn_app.hpp"

#include <string>

#include "db/research_projects.hpp"
#include "handlers/later_work.hpp"
#include "handlers/preview_restart.hpp"
#include "handlers/research_projects/research_projects.hpp"

namespace kestrin::handlers::research_projects {

http_server::Response restart_project_app(http_server::Request& request,
                                          const handlers::ServerStatePtr& state) {
  auto body = preview_restart::extract_restart_flarn_app_request(request);
  if (!body) return std::move(body.error());
  const std::string project_id(request.param("project_id"));
  {
    // The connection goes back before the restart, which can take long.
    auto conn = state->global_pool.get();
    if (!conn) return db_error_response(conn.error());
    auto count = db::count_research_project(conn->get(), project_id);
    if (!count) return db_error_response(statement_error(count.error()));
    if (*count <= 0) return http_server::Response::error(404, "Project not found");
  }
  // The restart waits for the app's health checks, up to minutes: not on a worker.
  return answer_later("app preview restart",
                      [dto = std::move(*body), project_id](std::stop_token st) {
                        return preview_restart::restart_flarn_app(dto, project_id, st);
                      });
}

}  // namespace kestrin::handlers::research_projects
