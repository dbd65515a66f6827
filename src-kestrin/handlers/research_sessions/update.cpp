/*
 * Renames a session and answers with its record read afresh. The route refuses a bad body or a
 * blank name first, then one pooled connection serves the existence check, the rename, the second
 * read and the reply. No transaction spans these steps, so a deletion may fall between them. The
 * rename succeeds for an unknown id too, which is why the route looks for the row both before and
 * after it.
 */
#include "handlers/research_sessions/update.hpp"

#include <fmt/format.h>

#include "common/logging.hpp"
#include "common/utf8.hpp"
#include "db/research_sessions.hpp"
#include "handlers/research_sessions/responses.hpp"
#include "handlers/research_sessions/utils.hpp"

namespace kestrin::handlers::research_sessions::update {
namespace {

constexpr std::string_view kUpdateTarget = "kestrin::handlers::research_sessions::update";

}  // namespace

std::string UpdateNameError::display() const {
  if (db::is_storage_fault(cause)) return chain();
  return "Failed to update session name";
}

std::string UpdateNameError::chain() const {
  return fmt::format("Failed to update session name: {}", cause.display());
}

std::expected<void, UpdateNameError> update_session_name(db::Connection& conn,
                                                         std::string_view session_id,
                                                         std::string_view name) {
  auto r = db::update_session_name(conn, session_id, name, db::Timestamp::now());
  if (!r) return std::unexpected(UpdateNameError{r.error()});
  return {};
}

Response update_session(Request& request, const handlers::ServerStatePtr& state) {
  auto body = json_body<UpdateSessionRequest>(request);
  // The error of json_body is already a finished reply and goes out as it is.
  if (!body) return std::move(body.error());
  const std::string session_id(request.param("session_id"));
  const std::string name(utf8::trim(body->name));
  // Tested after the trim: "  Plan " is stored as "Plan", while a name of spaces alone ends here
  // with 400.
  if (name.empty()) return Response::error(400, "Name must not be empty");

  auto conn = state->global_pool.get();
  if (!conn) return utils::db_error_response(conn.error());
  auto count = utils::count_sessions_with_id(conn->get(), session_id);
  if (!count || *count < 1) return Response::error(404, "Session not found");
  if (auto renamed = update_session_name(conn->get(), session_id, name); !renamed) {
    return Response::error(500,
                           fmt::format("Failed to rename session: {}", renamed.error().display()));
  }
  // Read again after the write, so that the reply carries the new name and the new updated_at.
  auto row = utils::load_session_row(conn->get(), session_id);
  log::info(kUpdateTarget, "[update_session] Renamed session {}", session_id);
  if (!row) return Response::error(500, row.error().display());
  // Deleted between the check and the rename.
  if (!*row) return Response::error(404, "Session not found");
  auto session = utils::build_session_response(conn->get(), std::move(**row));
  if (!session) return responses::no_project_response(session.error().session_id);
  return responses::session_response_json(*session);
}

}  // namespace kestrin::handlers::research_sessions::update
