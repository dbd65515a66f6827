#include "handlers/research_sessions/responses.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>

#include "common/logging.hpp"
#include "db/research_steps.hpp"
#include "db/unrecorded_endings.hpp"
#include "handlers/research_sessions/utils.hpp"
#include "platform/memory.hpp"

namespace kestrin::handlers::research_sessions::responses {
namespace {

constexpr std::string_view kResponsesTarget = "kestrin::handlers::research_sessions::responses";
// What a step's object adds to its stored content, about.
constexpr size_t kStepEnvelope = 256;
// How much of the database file a piece of the steps answer reads mapped into memory, and the
// end of that mapping.
constexpr const char* kMapSteps = "PRAGMA mmap_size = 4294967296;";
constexpr const char* kUnmapSteps = "PRAGMA mmap_size = 0;";
// The room of an answer built in one piece.
constexpr size_t kWhole = std::numeric_limits<size_t>::max();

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

// Where an answer of a session's steps stands between its pieces.
struct StepsCursor {
  std::optional<int32_t> last;  // the number of the last step written; none before the first
  bool begun = false;           // the array's opening written
  bool written = false;         // a step written
  db::Timestamp last_time;      // the time of the last step written
  size_t unreadable = 0;        // the rows written as placeholders
  std::string first_unreadable;  // which was the first of them, and what of it did not read
};

// The column a decoding error names, without the value it met: that value is whatever the disk
// left in the row, unfit for a log line.
std::string_view decoded_column(const db::SqlError& e) {
  const std::string_view text = e.message;
  const size_t open = text.find('"');
  const size_t close = open == std::string_view::npos ? open : text.find('"', open + 1);
  if (close == std::string_view::npos) return "?";
  return text.substr(open + 1, close - open - 1);
}

// A row whose values do not decode (bytes the disk lost in a long step, whose pages SQLite still
// reads) stands in as one system step that says it could not be read, under the id and number it
// still has and the time of the step before it, so that the session's other steps answer.
// Answers the number it took, none when the row's own did not read.
std::optional<int32_t> append_unreadable_step(std::string& out, const db::Statement& st,
                                              std::string_view session_id, StepsCursor& cursor,
                                              const db::SqlError& error) {
  types::StepResponse step;
  const auto id = st.text_view_col("id");
  if (id) step.id = std::string(*id);
  step.session_id = std::string(session_id);
  const auto number = db::int32_col(st, "sequence_number");
  step.sequence_number = number ? *number : (cursor.last ? *cursor.last + 1 : 0);
  step.step_type = types::StepType::System;
  research::SystemStepContent content;
  content.event = "error";
  content.message = "This step could not be read";
  step.content = research::StepContent{std::move(content)};
  step.created_at = cursor.last_time;
  if (cursor.unreadable++ == 0) {
    cursor.first_unreadable =
        fmt::format("step {}, its column \"{}\"", step.id, decoded_column(error));
  }
  types::append_json(out, step);
  return number ? std::optional<int32_t>(*number) : std::nullopt;
}

// Appends the session's steps after the cursor to `out`, and stops after the step that fills it
// to `room` bytes: true then (steps may follow), false once the array is closed. Fails with the
// database error of the select or of a row, or with the not-found error when the session is gone
// by the end, whose steps went with it.
db::SqlResult<bool> append_steps(db::Connection& conn, std::string_view session_id,
                                 StepsCursor& cursor, std::string& out, size_t room) {
  auto st =
      db::prepare(conn, cursor.last ? db::select_session_steps_after_sql(session_id, *cursor.last)
                                    : db::select_session_steps_sql(session_id));
  if (!st) return std::unexpected(st.error());
  if (!cursor.begun) {
    out.push_back('[');
    cursor.begun = true;
  }
  // Row by row, each step written as soon as it is read, so that only the piece and one row are
  // held at a time.
  while (true) {
    auto more = st->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    auto row = db::read_research_step_view(*st);
    if (!row) {
      if (!db::is_decoding_error(row.error())) return std::unexpected(row.error());
      make_room(out, kStepEnvelope);
      if (cursor.written) out.push_back(',');
      cursor.written = true;
      const std::optional<int32_t> number =
          append_unreadable_step(out, *st, session_id, cursor, row.error());
      // A piece ends only after a step whose number reads, where the next one can resume.
      if (!number) continue;
      cursor.last = number;
      if (out.size() >= room) return true;
      continue;
    }
    const size_t more_bytes = row->content_json.size() + kStepEnvelope;
    if (room == kWhole) {
      make_room(out, more_bytes);
    } else if (out.size() + more_bytes > out.capacity()) {
      // A piece is filled to its room once: only the step that crosses it (or a step larger
      // than a piece) needs more, and no more than it takes.
      out.reserve(std::max(room, out.size() + more_bytes));
    }
    if (cursor.written) out.push_back(',');
    cursor.written = true;
    cursor.last = row->sequence_number;
    cursor.last_time = row->created_at;
    types::append_step_json(out, *row);
    if (out.size() >= room) return true;
  }
  // The steps go with their session in one transaction: a session removed between two pieces
  // leaves none to read, and the pieces sent so far would pass for the whole answer.
  auto count = utils::count_sessions_with_id(conn, session_id);
  if (!count) return std::unexpected(count.error());
  if (*count < 1) return std::unexpected(db::not_found_error());
  if (cursor.unreadable > 0) {
    log::warn(kResponsesTarget,
              "[list_session_responses] {} step(s) of session {} could not be read and answer as "
              "placeholders (the first: {})",
              cursor.unreadable, session_id, cursor.first_unreadable);
  }
  out.push_back(']');
  return false;
}

// The steps answer read piece by piece, each piece on a connection of its own from the pool, so
// that a client reading slowly holds neither the whole answer nor a connection between pieces.
class StepsPieces final : public http_server::BodyPieces {
 public:
  StepsPieces(db::DbPool pool, std::string session_id)
      : pool_(std::move(pool)), session_id_(std::move(session_id)) {}

  std::expected<bool, http_server::Response> next(std::string& out, size_t room) override {
    const uint64_t generation = pool_.generation();
    auto more = read(out, room);
    // A read that met the database damaged goes on from where it stands once the repair has put
    // a new database, which holds the same steps, in its place.
    if (!more && (pool_.damage() || pool_.generation() != generation) && pool_.wait_for_repair()) {
      more = read(out, room);
    }
    return more;
  }

 private:
  std::expected<bool, http_server::Response> read(std::string& out, size_t room) {
    auto conn = pool_.get();
    if (!conn) return std::unexpected(utils::db_error_response(conn.error()));
    // A long step's text spans many pages: mapped, they are read without a system call and a copy
    // each. The mapping ends with the piece, so that the pages read do not stay in the process.
    (void)conn->get().exec(kMapSteps);
    auto more = append_steps(conn->get(), session_id_, cursor_, out, room);
    (void)conn->get().exec(kUnmapSteps);
    if (more) return *more;
    if (db::is_not_found(more.error())) {
      return std::unexpected(http_server::Response::error(404, "Session not found"));
    }
    return std::unexpected(utils::statement_error_response(more.error()));
  }

  db::DbPool pool_;
  std::string session_id_;
  StepsCursor cursor_;
};

}  // namespace

http_server::Response no_project_response(std::string_view session_id) {
  log::warn(kResponsesTarget, "[research_sessions] Session {} has no associated project_id",
            session_id);
  return http_server::Response::error(
      500, fmt::format("Session {} has no associated project", session_id));
}

http_server::Response session_response_json(const types::SessionResponse& session) {
  return http_server::Response::json(200, types::to_json(session));
}

db::SqlResult<std::string> session_steps_json(db::Connection& conn, std::string_view session_id) {
  StepsCursor cursor;
  std::string out;
  auto more = append_steps(conn, session_id, cursor, out, kWhole);
  if (!more) return std::unexpected(more.error());
  return out;
}

http_server::Response list_session_responses(http_server::Request& request,
                                             const handlers::ServerStatePtr& state) {
  std::string session_id(request.param("session_id"));
  {
    auto conn = state->global_pool.get();
    if (!conn) return utils::db_error_response(conn.error());
    auto count = utils::count_sessions_with_id(conn->get(), session_id);
    if (!count) return utils::statement_error_response(count.error());
    if (*count < 1) return http_server::Response::error(404, "Session not found");
    // A run's ending that the disk refused shows as soon as the database takes it.
    db::write_unrecorded_ending(conn->get(), session_id);
  }
  auto r = http_server::Response::in_pieces(
      200, std::make_shared<StepsPieces>(state->global_pool, std::move(session_id)));
  r.headers.add("content-type", "application/json");
  return r;
}

}  // namespace kestrin::handlers::research_sessions::responses
