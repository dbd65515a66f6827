#include "handlers/research_sessions/responses.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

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
// How many answers read ahead at once: each holds two pieces more while it does, and beyond a few
// the reads only take turns on the same cores. The others read each piece when it is asked for.
constexpr int kAnswersReadingAhead = 2;
std::atomic<int> answers_reading_ahead{0};

// The room of an answer's first piece.
constexpr size_t kFirstPiece = 64u << 10;
// What a piece read ahead holds beyond its room before it needs more, about.
constexpr size_t kPieceSlack = 256u << 10;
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
  std::optional<int32_t> last;   // the number of the last step written; none before the first
  bool begun = false;            // the array's opening written
  bool written = false;          // a step written
  db::Timestamp last_time;       // the time of the last step written
  size_t unreadable = 0;         // the rows written as placeholders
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

// What still reads of a row whose values do not decode (bytes the disk lost in a long step, whose
// pages SQLite still reads): its id and number where they decode, and the column that did not.
struct UnreadableRow {
  std::optional<std::string> id;
  std::optional<int32_t> number;
  std::string column;
};

UnreadableRow unreadable_row(const db::Statement& st, const db::SqlError& error) {
  UnreadableRow row;
  if (const auto id = st.text_view_col("id")) row.id = std::string(*id);
  if (const auto number = db::int32_col(st, "sequence_number")) row.number = *number;
  row.column = std::string(decoded_column(error));
  return row;
}

// Such a row stands in as one system step that says it could not be read, under the id and number
// it still has and the time of the step before it, so that the session's other steps answer.
// Answers the number it took, none when the row's own did not read.
std::optional<int32_t> append_unreadable_step(std::string& out, const UnreadableRow& row,
                                              std::string_view session_id, StepsCursor& cursor) {
  make_room(out, kStepEnvelope);
  if (cursor.written) out.push_back(',');
  cursor.written = true;
  types::StepResponse step;
  if (row.id) step.id = *row.id;
  step.session_id = std::string(session_id);
  step.sequence_number = row.number ? *row.number : (cursor.last ? *cursor.last + 1 : 0);
  step.step_type = types::StepType::System;
  research::SystemStepContent content;
  content.event = "error";
  content.message = "This step could not be read";
  step.content = research::StepContent{std::move(content)};
  step.created_at = cursor.last_time;
  if (cursor.unreadable++ == 0) {
    cursor.first_unreadable = fmt::format("step {}, its column \"{}\"", step.id, row.column);
  }
  types::append_json(out, step);
  if (row.number) cursor.last = row.number;
  return row.number;
}

void append_step(std::string& out, const db::ResearchStepView& row, StepsCursor& cursor,
                 size_t room) {
  const size_t more_bytes = row.content_json.size() + kStepEnvelope;
  if (room == kWhole) {
    make_room(out, more_bytes);
  } else if (out.size() + more_bytes > out.capacity()) {
    // A piece is filled to its room once: only the step that crosses it (or a step larger
    // than a piece) needs more, and no more than it takes. A piece read ahead is given the room
    // its rows take: steps past it (whose written form came out longer) grow it twofold.
    const size_t need = out.size() + more_bytes;
    out.reserve(out.size() > room ? std::max(need, out.capacity() * 2) : std::max(room, need));
  }
  if (cursor.written) out.push_back(',');
  cursor.written = true;
  cursor.last = row.sequence_number;
  cursor.last_time = row.created_at;
  types::append_step_json(out, row);
}

// Once every step is written: the steps go with their session in one transaction, so a session
// removed between two pieces leaves none to read, and the pieces sent so far would pass for the
// whole answer.
db::SqlResult<void> check_session_still_there(db::Connection& conn, std::string_view session_id) {
  auto count = utils::count_sessions_with_id(conn, session_id);
  if (!count) return std::unexpected(count.error());
  if (*count < 1) return std::unexpected(db::not_found_error());
  return {};
}

void close_steps(std::string& out, std::string_view session_id, const StepsCursor& cursor) {
  if (cursor.unreadable > 0) {
    log::warn(kResponsesTarget,
              "[list_session_responses] {} step(s) of session {} could not be read and answer as "
              "placeholders (the first: {})",
              cursor.unreadable, session_id, cursor.first_unreadable);
  }
  out.push_back(']');
}

db::SqlResult<db::Statement> select_steps(db::Connection& conn, std::string_view session_id,
                                          std::optional<int32_t> after) {
  return db::prepare(conn, after ? db::select_session_steps_after_sql(session_id, *after)
                                 : db::select_session_steps_sql(session_id));
}

// Appends the session's steps after the cursor to `out`, and stops after the step that fills it
// to `room` bytes: true then (steps may follow), false once the array is closed. Fails with the
// database error of the select or of a row, or with the not-found error when the session is gone
// by the end, whose steps went with it.
db::SqlResult<bool> append_steps(db::Connection& conn, std::string_view session_id,
                                 StepsCursor& cursor, std::string& out, size_t room) {
  auto st = select_steps(conn, session_id, cursor.last);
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
      // A piece ends only after a step whose number reads, where the next one can resume.
      if (append_unreadable_step(out, unreadable_row(*st, row.error()), session_id, cursor) &&
          out.size() >= room) {
        return true;
      }
      continue;
    }
    append_step(out, *row, cursor, room);
    if (out.size() >= room) return true;
  }
  if (auto there = check_session_still_there(conn, session_id); !there) {
    return std::unexpected(there.error());
  }
  close_steps(out, session_id, cursor);
  return false;
}

// The rows of one piece as read from the database, before they are written: their texts side by
// side in one buffer, so that the piece is read on one worker while the one before it is written
// on another.
struct ReadPiece {
  struct Step {
    size_t at = 0;  // where its texts begin in `texts`: id, session id, step type, content
    uint32_t id = 0, session_id = 0, step_type = 0;
    size_t content = 0;
    int32_t sequence_number = 0;
    db::Timestamp created_at;
    std::optional<UnreadableRow> unreadable;
  };
  std::string texts;
  std::vector<Step> steps;
  // The number of its last step whose number reads, where the next piece resumes.
  std::optional<int32_t> resume_after;
  bool last = false;  // the session's last step is in it, and the session is still there
  // The read did not end well: the piece is read again where it is asked for, which tells why.
  bool failed = false;

  void clear(std::optional<int32_t> after) {
    texts.clear();
    steps.clear();
    resume_after = after;
    last = false;
    failed = false;
  }

  db::ResearchStepView view(const Step& s) const {
    const std::string_view all = texts;
    db::ResearchStepView v;
    v.id = all.substr(s.at, s.id);
    v.session_id = all.substr(s.at + s.id, s.session_id);
    v.step_type = all.substr(s.at + s.id + s.session_id, s.step_type);
    v.content_json = all.substr(s.at + s.id + s.session_id + s.step_type, s.content);
    v.sequence_number = s.sequence_number;
    v.created_at = s.created_at;
    return v;
  }
};

// Reads the steps after `after` into `piece` until their texts fill `room`, ending after a step
// whose number reads (where the next piece resumes), or to the session's last step.
void read_piece(db::Connection& conn, std::string_view session_id, std::optional<int32_t> after,
                size_t room, ReadPiece& piece) {
  piece.clear(after);
  auto st = select_steps(conn, session_id, after);
  if (!st) {
    piece.failed = true;
    return;
  }
  if (piece.texts.capacity() < room) {
    // Room for the step that crosses `room` too, most often, and backed by large pages: the
    // piece's memory is touched for the first time once an answer.
    std::string texts;
    texts.reserve(platform::large_page_block_size(room + kPieceSlack + 1) - 1);
    platform::prefer_large_pages(texts.data(), texts.capacity());
    piece.texts = std::move(texts);
  }
  while (true) {
    auto more = st->step();
    if (!more) {
      piece.failed = true;
      return;
    }
    if (!*more) break;
    auto row = db::read_research_step_view(*st);
    ReadPiece::Step step;
    if (!row) {
      if (!db::is_decoding_error(row.error())) {
        piece.failed = true;
        return;
      }
      step.unreadable = unreadable_row(*st, row.error());
      const std::optional<int32_t> number = step.unreadable->number;
      piece.steps.push_back(std::move(step));
      if (!number) continue;
      piece.resume_after = number;
      if (piece.texts.size() >= room) return;
      continue;
    }
    step.at = piece.texts.size();
    step.id = static_cast<uint32_t>(row->id.size());
    step.session_id = static_cast<uint32_t>(row->session_id.size());
    step.step_type = static_cast<uint32_t>(row->step_type.size());
    step.content = row->content_json.size();
    step.sequence_number = row->sequence_number;
    step.created_at = row->created_at;
    piece.texts += row->id;
    piece.texts += row->session_id;
    piece.texts += row->step_type;
    piece.texts += row->content_json;
    piece.steps.push_back(step);
    piece.resume_after = row->sequence_number;
    if (piece.texts.size() >= room) return;
  }
  if (auto there = check_session_still_there(conn, session_id); !there) {
    piece.failed = true;
    return;
  }
  piece.last = true;
}

// The read of the piece after the one being written, done ahead on a worker of the server's.
// A piece asked for before its read began is read where it is asked for instead, so that no
// worker ever waits for work still queued behind it.
struct AheadRead {
  enum class State { Queued, Running, Done, Dropped };
  std::mutex mu;
  std::condition_variable done;
  State state = State::Queued;  // guarded by mu
  ReadPiece piece;              // the task's until Done, then the taker's
};

// A piece's connection reads the database mapped into memory: a long step's text spans many
// pages, and mapped, they are read without a system call and a copy each. The mapping ends with
// the piece, so that the pages read do not stay in the process.
class MappedReads {
 public:
  explicit MappedReads(db::Connection& conn) : conn_(conn) { (void)conn_.exec(kMapSteps); }
  ~MappedReads() { (void)conn_.exec(kUnmapSteps); }
  MappedReads(const MappedReads&) = delete;
  MappedReads& operator=(const MappedReads&) = delete;

 private:
  db::Connection& conn_;
};

// The steps answer read piece by piece, each piece on a connection of its own from the pool, so
// that a client reading slowly holds neither the whole answer nor a connection between pieces.
// While a piece is written, the one after it is read ahead.
class StepsPieces final : public http_server::BodyPieces {
 public:
  StepsPieces(db::DbPool pool, std::string session_id)
      : pool_(std::move(pool)), session_id_(std::move(session_id)) {}

  ~StepsPieces() override {
    if (reads_ahead_) answers_reading_ahead.fetch_sub(1);
    if (!ahead_) return;
    std::lock_guard lock(ahead_->mu);
    if (ahead_->state == AheadRead::State::Queued) ahead_->state = AheadRead::State::Dropped;
  }

  std::expected<bool, http_server::Response> next(std::string& out, size_t room) override {
    std::optional<ReadPiece> piece = take_ahead();
    if (!piece && reads_ahead_ && cursor_.begun) {
      piece.emplace(std::move(spare_));
      if (!read_now(room, *piece)) piece.reset();
    }
    // A failed read (the database damaged and repaired meanwhile, a session gone) is told the
    // way a piece read and written at once tells it.
    if (!piece || piece->failed) {
      if (piece) spare_ = std::move(*piece);
      // The first piece is a short one: the answer's head waits for it, and the pieces after it
      // are read while it is written.
      return write_now(out, cursor_.begun ? room : std::min(room, kFirstPiece));
    }
    if (!piece->last) read_ahead(room, piece->resume_after);
    write(*piece, out);
    const bool more = !piece->last;
    spare_ = std::move(*piece);
    return more;
  }

 private:
  // The piece read ahead, once its read has ended; none when there is none or it had not begun.
  std::optional<ReadPiece> take_ahead() {
    if (!ahead_) return std::nullopt;
    std::shared_ptr<AheadRead> ahead = std::move(ahead_);
    std::unique_lock lock(ahead->mu);
    if (ahead->state == AheadRead::State::Queued) {
      ahead->state = AheadRead::State::Dropped;
      return std::nullopt;
    }
    ahead->done.wait(lock, [&] { return ahead->state == AheadRead::State::Done; });
    return std::move(ahead->piece);
  }

  // Reads the piece after the cursor into `piece`; false when no connection was to be had.
  bool read_now(size_t room, ReadPiece& piece) {
    auto conn = pool_.get();
    if (!conn) return false;
    MappedReads mapped(conn->get());
    read_piece(conn->get(), session_id_, cursor_.last, room, piece);
    return true;
  }

  void read_ahead(size_t room, std::optional<int32_t> after) {
    if (!run_ahead_) return;
    if (!reads_ahead_) {
      if (answers_reading_ahead.fetch_add(1) >= kAnswersReadingAhead) {
        answers_reading_ahead.fetch_sub(1);
        return;
      }
      reads_ahead_ = true;
    }
    auto ahead = std::make_shared<AheadRead>();
    ahead->piece = std::move(spare_);
    ahead_ = ahead;
    run_ahead_([ahead, pool = pool_, session_id = session_id_, after, room]() mutable {
      {
        std::lock_guard lock(ahead->mu);
        if (ahead->state != AheadRead::State::Queued) return;
        ahead->state = AheadRead::State::Running;
      }
      // Whatever happens, the read ends Done: the taker may be waiting for it. The piece is
      // handed over before the mapping ends and the connection goes back, so that its writing
      // does not wait for either.
      std::optional<db::PooledConnection> conn;
      std::optional<MappedReads> mapped;
      try {
        if (auto got = pool.get()) {
          conn.emplace(std::move(*got));
          mapped.emplace(conn->get());
          read_piece(conn->get(), session_id, after, room, ahead->piece);
        } else {
          ahead->piece.clear(after);
          ahead->piece.failed = true;
        }
      } catch (...) {
        ahead->piece.clear(after);
        ahead->piece.failed = true;
      }
      {
        std::lock_guard lock(ahead->mu);
        ahead->state = AheadRead::State::Done;
      }
      ahead->done.notify_all();
      mapped.reset();
    });
  }

  void write(const ReadPiece& piece, std::string& out) {
    // The piece's room at once: what its rows hold and what each step's object adds.
    const size_t room = out.size() + piece.texts.size() + piece.steps.size() * kStepEnvelope + 1;
    if (out.capacity() < room) out.reserve(room);
    for (const ReadPiece::Step& step : piece.steps) {
      if (step.unreadable) {
        append_unreadable_step(out, *step.unreadable, session_id_, cursor_);
      } else {
        append_step(out, piece.view(step), cursor_, room);
      }
    }
    if (piece.last) close_steps(out, session_id_, cursor_);
  }

  std::expected<bool, http_server::Response> write_now(std::string& out, size_t room) {
    const uint64_t generation = pool_.generation();
    auto more = read_and_write(out, room);
    // A read that met the database damaged goes on from where it stands once the repair has put
    // a new database, which holds the same steps, in its place.
    if (!more && (pool_.damage() || pool_.generation() != generation) && pool_.wait_for_repair()) {
      more = read_and_write(out, room);
    }
    if (more && *more) read_ahead(room, cursor_.last);
    return more;
  }

  std::expected<bool, http_server::Response> read_and_write(std::string& out, size_t room) {
    auto conn = pool_.get();
    if (!conn) return std::unexpected(utils::db_error_response(conn.error()));
    std::optional<MappedReads> mapped(std::in_place, conn->get());
    auto more = append_steps(conn->get(), session_id_, cursor_, out, room);
    mapped.reset();
    if (more) return *more;
    if (db::is_not_found(more.error())) {
      return std::unexpected(http_server::Response::error(404, "Session not found"));
    }
    return std::unexpected(utils::statement_error_response(more.error()));
  }

  db::DbPool pool_;
  std::string session_id_;
  StepsCursor cursor_;
  std::shared_ptr<AheadRead> ahead_;
  ReadPiece spare_;           // the room of a piece written, for the next read
  bool reads_ahead_ = false;  // this answer is one of those reading ahead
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
