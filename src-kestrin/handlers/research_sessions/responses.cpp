#include "handlers/research_sessions/responses.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common/logging.hpp"
#include "db/research_steps.hpp"
#include "handlers/research_sessions/utils.hpp"
#include "platform/memory.hpp"

namespace kestrin::handlers::research_sessions::responses {
namespace {

constexpr std::string_view kTarget = "kestrin::handlers::research_sessions::responses";
// What a step's object adds to its stored content, about.
constexpr size_t kStepEnvelope = 256;

// Room in `out` for `more` bytes. The answer of a long session runs to tens of megabytes, each
// page of it touched for the first time: a new block is marked for large pages before anything is
// copied into it, so that filling it takes one fault per large page, and large blocks grow
// eightfold (only the pages written are ever backed), so that few of them are filled and copied on
// the way.
void make_room(std::string& out, size_t more) {
  if (out.size() + more <= out.capacity()) return;
  const size_t growth = out.capacity() >= platform::kOwnPagesFrom / 2 ? 8 : 2;
  std::string bigger;
  // One byte more for the string's terminator.
  bigger.reserve(
      platform::large_page_block_size(std::max(out.capacity() * growth, out.size() + more) + 1) -
      1);
  platform::prefer_large_pages(bigger.data(), bigger.capacity());
  bigger.append(out);
  out = std::move(bigger);
}

}  // namespace

http_server::Response no_project_response(std::string_view session_id) {
  log::warn(kTarget, "[research_sessions] Session {} has no associated project_id", session_id);
  return http_server::Response::error(
      500, fmt::format("Session {} has no associated project", session_id));
}

http_server::Response session_response_json(const types::SessionResponse& session) {
  return http_server::Response::json(200, types::to_json(session));
}

db::SqlResult<std::string> session_steps_json(db::Connection& conn, std::string_view session_id) {
  auto st = db::prepare(conn, db::select_session_steps_sql(session_id));
  if (!st) return std::unexpected(st.error());
  // Row by row, each step written as soon as it is read, so that only the answer and one row are
  // held at a time.
  std::string out = "[";
  bool first = true;
  while (true) {
    auto more = st->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    auto row = db::read_research_step_row(*st);
    if (!row) return std::unexpected(row.error());
    make_room(out, row->content_json.size() + kStepEnvelope);
    if (!first) out.push_back(',');
    first = false;
    types::append_step_json(out, std::move(*row));
  }
  out.push_back(']');
  return out;
}

http_server::Response list_session_responses(http_server::Request& request,
                                             const handlers::ServerStatePtr& state) {
  const std::string session_id(request.param("session_id"));
  auto conn = state->global_pool.get();
  if (!conn) return utils::db_error_response(conn.error());
  auto count = utils::count_sessions_with_id(conn->get(), session_id);
  if (!count) return utils::statement_error_response(count.error());
  if (*count < 1) return http_server::Response::error(404, "Session not found");
  auto body = session_steps_json(conn->get(), session_id);
  if (!body) return utils::statement_error_response(body.error());
  http_server::Response r;
  r.headers.add("content-type", "application/json");
  r.body = std::move(*body);
  return r;
}

}  // namespace kestrin::handlers::research_sessions::responses
