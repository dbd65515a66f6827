/*
 * Builds session records from stored rows corrected by what the process knows. Both routes load
 * rows, replace a status whose ending is still kept in memory, and join in the uploaded file names
 * and the current phase. The list route gathers steps, phases and kept statuses once and then
 * looks each session up in them, while the single route works on one row and first tries to get
 * its kept ending stored.
 */
#include "handlers/research_sessions/list.hpp"

#include <map>

#include "common/logging.hpp"
#include "db/research_steps.hpp"
#include "db/unrecorded_endings.hpp"
#include "handlers/research_sessions/responses.hpp"
#include "handlers/research_sessions/utils.hpp"
#include "json/json.hpp"

namespace kestrin::handlers::research_sessions::list {
namespace {

using http_server::Request;
using http_server::Response;

constexpr std::string_view kListTarget = "kestrin::handlers::research_sessions::list";

}  // namespace

std::expected<SessionListQuery, Response> read_session_list_query(const Request& request) {
  SessionListQuery query;
  for (const auto& [name, value] : request.query) {
    if (name != "project_id") continue;
    // Tests whether a value was stored, not what it holds: `project_id=a&project_id=a` is refused
    // too, though both values agree.
    if (query.project_id) {
      return std::unexpected(
          Response::text(400, "Failed to deserialize query string: duplicate field `project_id`"));
    }
    query.project_id = value;
  }
  return query;
}

Response list_sessions(Request& request, const handlers::ServerStatePtr& state) {
  auto query = read_session_list_query(request);
  if (!query) return std::move(query.error());
  auto conn = state->global_pool.get();
  if (!conn) return utils::db_error_response(conn.error());
  auto rows = db::load_sessions(conn->get(), query->project_id);
  if (!rows) return utils::statement_error_response(rows.error());

  // Each listed session's uploaded file names, from its human steps in ascending order. A failed
  // read leaves every session without names.
  std::map<std::string, std::vector<db::ResearchStepRow>, std::less<>> steps_by_session;
  if (!rows->empty()) {
    // Takes the same project filter as the session query, so the steps cover the listed rows.
    // Steps of a session that is not among those rows are never looked up below.
    auto steps = db::load_listed_session_steps(conn->get(), query->project_id, "human");
    if (steps) {
      for (db::ResearchStepRow& step : *steps) {
        // The key is a copy because the step is moved into the vector whole; moving the id out of
        // it would leave the stored step without its session.
        std::string id = step.session_id;
        steps_by_session[std::move(id)].push_back(std::move(step));
      }
    }
  }

  const auto phases = utils::session_phases();
  // A run whose ending the disk refused has ended: its row still says "running".
  const auto kept = db::kept_statuses();
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (db::ResearchSessionRow& row : *rows) {
    // Must come before the row is moved into the record below, which takes its status from the
    // row.
    if (auto it = kept.find(row.id); it != kept.end()) row.status = it->second;
    std::vector<std::string> names;
    if (auto it = steps_by_session.find(row.id); it != steps_by_session.end()) {
      names = types::collect_uploaded_filenames(it->second);
    }
    auto session = types::session_response_from_row(std::move(row), std::move(names), phases.get());
    // One session without a project costs only its own entry, not the whole list. The id comes
    // from the error, since the row has been moved from.
    if (!session) {
      log::warn(kListTarget,
                "[research_sessions] Skipping session {} with no associated project_id",
                session.error().session_id);
      continue;
    }
    out.push_back(types::to_json(*session));
  }
  return Response::json(200, out);
}

Response get_session(Request& request, const handlers::ServerStatePtr& state) {
  const std::string session_id(request.param("session_id"));
  auto conn = state->global_pool.get();
  if (!conn) return utils::db_error_response(conn.error());
  // A run's ending that the disk refused shows as soon as the database takes it.
  db::write_unrecorded_ending(conn->get(), session_id);
  auto row = utils::load_session_row(conn->get(), session_id);
  if (!row) return utils::statement_error_response(row.error());
  if (!*row) return Response::error(404, "Session not found");
  // Still refused: the run has ended all the same.
  if (auto kept = db::kept_status(session_id)) (*row)->status = std::move(*kept);
  auto session = utils::build_session_response(conn->get(), std::move(**row));
  if (!session) return responses::no_project_response(session.error().session_id);
  return responses::session_response_json(*session);
}

}  // namespace kestrin::handlers::research_sessions::list
