#include "handlers/research_sessions/utils.hpp"

#include "db/research_steps.hpp"
#include "handlers/runtime.hpp"

namespace kestrin::handlers::research_sessions::utils {

db::SqlResult<std::optional<db::ResearchSessionRow>> load_session_row(db::Connection& conn,
                                                                      std::string_view session_id) {
  auto row = db::load_session_by_id(conn, session_id);
  if (row) return std::optional<db::ResearchSessionRow>(std::move(*row));
  if (db::is_not_found(row.error())) return std::optional<db::ResearchSessionRow>();
  return std::unexpected(row.error());
}

db::SqlResult<SessionProject> load_session_project_id(db::Connection& conn,
                                                      std::string_view session_id) {
  auto project = db::load_session_project_id(conn, session_id);
  if (!project) {
    if (db::is_not_found(project.error())) return SessionProject{};
    return std::unexpected(project.error());
  }
  if (!*project) return SessionProject{SessionProject::Kind::NoProject, {}};
  return SessionProject{SessionProject::Kind::Project, std::move(**project)};
}

db::SqlResult<int64_t> count_sessions_with_id(db::Connection& conn, std::string_view session_id) {
  return db::count_session_by_id(conn, session_id);
}

std::shared_ptr<agent::session_phase::SessionPhaseRegistry> session_phases() {
  auto rt = runtime();
  return rt ? rt->session_phases : nullptr;
}

std::expected<types::SessionResponse, types::NoProject> build_session_response(
    db::Connection& conn, db::ResearchSessionRow row) {
  std::vector<std::string> names;
  if (row.project_id) {
    auto steps = db::load_session_steps_of_type(conn, row.id, "human");
    if (steps) names = types::collect_uploaded_filenames(*steps);
  }
  return types::session_response_from_row(std::move(row), std::move(names), session_phases().get());
}

http_server::Response db_error_response(const db::DbError& error) {
  return http_server::Response::error(500, error.display());
}

http_server::Response statement_error_response(const db::SqlError& error) {
  return db_error_response(db::DbError::connection(error.message));
}

}  // namespace kestrin::handlers::research_sessions::utils
