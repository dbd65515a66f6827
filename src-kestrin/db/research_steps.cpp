/*
 * Stores and reads the numbered steps of research sessions, and appends new steps under the next
 * number. Small filter and ordering fragments are combined into the statements, and the loaders
 * prepare them and turn rows into owned values. Appending ties these together: it reads the
 * session's highest number, inserts a step one above it and loads the stored row back. It opens
 * its own transaction unless the connection is already inside one, and tries again when the insert
 * hits a unique constraint.
 */
#include "db/research_steps.hpp"

#include <fmt/format.h>

#include <limits>
#include <thread>

#include "common/logging.hpp"
#include "common/uuid.hpp"
#include "db/research_sessions.hpp"
#include "db/table_names.hpp"

namespace kestrin::db {
namespace {

std::string from_steps_table() { return " FROM " + quote_ident(tables::kResearchSteps); }

Query limit_one() { return Query{" LIMIT ?", {int64_t{1}}}; }

}  // namespace

std::string research_steps_columns_sql() {
  return qualified_list(tables::kResearchSteps, {"id", "session_id", "sequence_number", "step_type",
                                                 "content_json", "created_at"});
}

// Yields only the column list and VALUES part, with no table name, so both insert forms can put
// their own opening in front. All six columns are always present, so the SQL text is the same for
// every step.
Query research_step_values_sql(const NewResearchStep& step) {
  InsertValues v;
  v.add("id", step.id)
      .add("session_id", step.session_id)
      .add("sequence_number", int64_t{step.sequence_number})
      .add("step_type", step.step_type)
      .add("content_json", step.content_json)
      .add("created_at", timestamp_value(step.created_at));
  return values_query(std::move(v));
}

// Unlike session_id_filter_sql this carries no WHERE, because it is also used inside a longer
// condition. The caller supplies the WHERE or AND.
Query step_session_filter_sql(std::string_view session_id) {
  return Query{"(" + qualified(tables::kResearchSteps, "session_id") + " = ?)",
               {std::string(session_id)}};
}

Query step_type_filter_sql(std::string_view step_type) {
  return Query{"(" + qualified(tables::kResearchSteps, "step_type") + " = ?)",
               {std::string(step_type)}};
}

// Does bring its own WHERE and wraps both conditions in outer parentheses: WHERE ((session) AND
// (type)). The session is bound before the type.
Query steps_by_session_and_type_filter_sql(std::string_view session_id,
                                           std::string_view step_type) {
  Query q{" WHERE (", {}};
  append(q, step_session_filter_sql(session_id));
  q.sql += " AND ";
  append(q, step_type_filter_sql(step_type));
  q.sql += ")";
  return q;
}

std::string order_steps_by_sequence_sql() {
  return " ORDER BY " + qualified(tables::kResearchSteps, "sequence_number") + " ASC";
}

Query insert_research_step_sql(const NewResearchStep& step) {
  Query q{"INSERT INTO " + quote_ident(tables::kResearchSteps) + " ", {}};
  append(q, research_step_values_sql(step));
  return q;
}

// A row that breaks a unique constraint is skipped without an error, so only the changed-row count
// tells whether the step was stored. Appending uses the plain insert instead, because it needs the
// violation reported in order to retry.
Query insert_or_ignore_research_step_sql(const NewResearchStep& step) {
  Query q{"INSERT OR IGNORE INTO " + quote_ident(tables::kResearchSteps) + " ", {}};
  append(q, research_step_values_sql(step));
  return q;
}

// An aggregate without GROUP BY returns one row even for a session with no steps, and its value is
// then NULL. load_max_step_sequence relies on telling that NULL from the number 0.
Query select_max_step_sequence_sql(std::string_view session_id) {
  Query q{"SELECT max(" + qualified(tables::kResearchSteps, "sequence_number") + ")" +
              from_steps_table() + " WHERE ",
          {}};
  append(q, step_session_filter_sql(session_id));
  append(q, limit_one());
  return q;
}

Query select_step_by_id_sql(std::string_view step_id) {
  Query q{"SELECT " + research_steps_columns_sql() + from_steps_table() + " WHERE (" +
              qualified(tables::kResearchSteps, "id") + " = ?)",
          {std::string(step_id)}};
  append(q, limit_one());
  return q;
}

Query select_session_steps_sql(std::string_view session_id) {
  Query q{"SELECT " + research_steps_columns_sql() + from_steps_table() + " WHERE ", {}};
  append(q, step_session_filter_sql(session_id));
  q.sql += order_steps_by_sequence_sql();
  return q;
}

// The bound is exclusive: after = 4 returns step 5 onward. Since appended steps start at 0,
// passing -1 includes the first one.
Query select_session_steps_after_sql(std::string_view session_id, int32_t after) {
  Query q{"SELECT " + research_steps_columns_sql() + from_steps_table() + " WHERE ", {}};
  append(q, step_session_filter_sql(session_id));
  append(q, Query{" AND (" + qualified(tables::kResearchSteps, "sequence_number") + " > ?)",
                  {int64_t{after}}});
  q.sql += order_steps_by_sequence_sql();
  return q;
}

Query select_step_content_by_type_sql(std::string_view session_id, std::string_view step_type) {
  Query q{"SELECT " + qualified(tables::kResearchSteps, "content_json") + from_steps_table(), {}};
  append(q, steps_by_session_and_type_filter_sql(session_id, step_type));
  q.sql += order_steps_by_sequence_sql();
  return q;
}

Query select_session_steps_of_type_sql(std::string_view session_id, std::string_view step_type) {
  Query q{"SELECT " + research_steps_columns_sql() + from_steps_table(), {}};
  append(q, steps_by_session_and_type_filter_sql(session_id, step_type));
  q.sql += order_steps_by_sequence_sql();
  return q;
}

// Without a project this covers the sessions of all projects and those with none. The inner join
// leaves out steps whose session row doesn't exist.
Query select_listed_session_steps_sql(const std::optional<std::string>& project_id,
                                      std::string_view step_type) {
  Query q{"SELECT " + research_steps_columns_sql() + from_steps_table() + " INNER JOIN " +
              quote_ident("research_sessions") + " ON (" + qualified("research_sessions", "id") +
              " = " + qualified(tables::kResearchSteps, "session_id") + ") WHERE ",
          {}};
  // The type is bound before the optional project because its placeholder stands first in the
  // text.
  append(q, step_type_filter_sql(step_type));
  if (project_id) {
    q.sql += " AND (" + qualified("research_sessions", "project_id") + " = ?)";
    q.binds.emplace_back(*project_id);
  }
  // Orders by step number across all sessions, not session by session: steps 0 and 2 of one
  // session and step 1 of another come out as 0, 1, 2. Callers must group by session_id
  // themselves; within each session the order is right.
  q.sql += order_steps_by_sequence_sql();
  return q;
}

// Leaves the session row in place. remove_session_with_steps runs this inside its transaction
// before it deletes that row.
Query delete_session_steps_sql(std::string_view session_id) {
  Query q{"DELETE" + from_steps_table() + " WHERE ", {}};
  append(q, step_session_filter_sql(session_id));
  return q;
}

SqlResult<std::vector<ResearchStepRow>> collect_research_step_rows(Statement& st) {
  return collect_rows<ResearchStepRow>(st, read_research_step_row);
}

SqlResult<std::vector<ResearchStepRow>> load_session_steps_of_type(Connection& conn,
                                                                   std::string_view session_id,
                                                                   std::string_view step_type) {
  auto st = prepare(conn, select_session_steps_of_type_sql(session_id, step_type));
  if (!st) return std::unexpected(st.error());
  return collect_research_step_rows(*st);
}

SqlResult<std::vector<ResearchStepRow>> load_listed_session_steps(
    Connection& conn, const std::optional<std::string>& project_id, std::string_view step_type) {
  auto st = prepare(conn, select_listed_session_steps_sql(project_id, step_type));
  if (!st) return std::unexpected(st.error());
  return collect_research_step_rows(*st);
}

// Decodes through the view reader so that the column rules exist once, then makes a row that can
// outlive the statement's current position.
SqlResult<ResearchStepRow> read_research_step_row(const Statement& st) {
  auto row = read_research_step_view(st);
  if (!row) return std::unexpected(row.error());
  return row->to_row();
}

// The text fields point into memory held by the statement, so the view must be used before the
// statement is stepped, reset or destroyed. Use read_research_step_row to keep the data longer.
SqlResult<ResearchStepView> read_research_step_view(const Statement& st) {
  ResearchStepView row;
  KESTRIN_DB_READ(row.id, st.text_view_col("id"));
  KESTRIN_DB_READ(row.session_id, st.text_view_col("session_id"));
  KESTRIN_DB_READ(row.sequence_number, int32_col(st, "sequence_number"));
  KESTRIN_DB_READ(row.step_type, st.text_view_col("step_type"));
  KESTRIN_DB_READ(row.content_json, st.text_view_col("content_json"));
  KESTRIN_DB_READ(row.created_at, timestamp_col(st, "created_at"));
  return row;
}

// Reads the first column of each row by position and ignores further ones. NULL rows are skipped,
// so the result can be shorter than the row count and its indexes needn't match the rows; any
// other non-text value fails the whole read.
SqlResult<std::vector<std::string>> collect_text_column_rows(Statement& st) {
  std::vector<std::string> out;
  while (true) {
    auto more = st.step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return out;
    if (st.column_count() < 1) {
      // There is no column to name in this case, hence the empty name.
      return std::unexpected(column_decode_error("", "expected one TEXT column"));
    }
    Value v = st.get_value(0);
    if (std::holds_alternative<Null>(v)) continue;
    auto* text = std::get_if<std::string>(&v);
    if (text == nullptr) {
      return std::unexpected(column_decode_error(st.column_name(0), "expected TEXT"));
    }
    out.push_back(std::move(*text));
  }
}

SqlResult<int64_t> execute_step_insert(Connection& conn, const NewResearchStep& step) {
  return execute(conn, insert_research_step_sql(step));
}

// Gives no value for a session without steps, which the caller must keep apart from a highest
// number of 0.
SqlResult<std::optional<int32_t>> load_max_step_sequence(Connection& conn,
                                                         std::string_view session_id) {
  auto st = prepare(conn, select_max_step_sequence_sql(session_id));
  if (!st) return std::unexpected(st.error());
  auto more = st->step();
  if (!more) return std::unexpected(more.error());
  if (!*more || st->is_null(0)) return std::optional<int32_t>();
  auto v = first_int64(*st);
  if (!v) return std::unexpected(v.error());
  // SQLite integers have 64 bits, so a stored 2147483648 is reported as an error here instead of
  // being cut down to a wrong 32-bit number.
  if (*v < std::numeric_limits<int32_t>::min() || *v > std::numeric_limits<int32_t>::max()) {
    return std::unexpected(
        column_decode_error(st->column_name(0), "out of range for a 32-bit integer"));
  }
  return std::optional<int32_t>(static_cast<int32_t>(*v));
}

SqlResult<ResearchStepRow> load_step_by_id(Connection& conn, std::string_view step_id) {
  auto st = prepare(conn, select_step_by_id_sql(step_id));
  if (!st) return std::unexpected(st.error());
  return fetch_one<ResearchStepRow>(*st, read_research_step_row);
}

SqlResult<std::vector<ResearchStepRow>> load_session_steps(Connection& conn,
                                                           std::string_view session_id) {
  auto st = prepare(conn, select_session_steps_sql(session_id));
  if (!st) return std::unexpected(st.error());
  return collect_rows<ResearchStepRow>(*st, read_research_step_row);
}

SqlResult<std::vector<std::string>> load_step_contents_by_type(Connection& conn,
                                                               std::string_view session_id,
                                                               std::string_view step_type) {
  auto st = prepare(conn, select_step_content_by_type_sql(session_id, step_type));
  if (!st) return std::unexpected(st.error());
  return collect_text_column_rows(*st);
}

// Insert is the default text, so a stage added later would be described as a failed insert until
// it gets its own line.
std::string AppendStepError::display() const {
  const char* context = "Failed to insert research step";
  if (stage == AppendStepStage::MaxSequence) context = "Failed to query max sequence_number";
  if (stage == AppendStepStage::Reload) context = "Failed to reload newly created step";
  return fmt::format("{}: {}", context, error.message);
}

std::expected<ResearchStepRow, AppendStepError> append_research_step(
    Connection& conn, std::string_view session_id, std::string_view step_type,
    std::string_view content_json, const AppendStepSettings& settings) {
  // Zero or negative settings still give one attempt, so the insert is always tried unless an
  // earlier step fails.
  const int attempts = settings.attempts < 1 ? 1 : settings.attempts;
  for (int attempt = 0;; ++attempt) {
    std::optional<Transaction> tx;
    // A nonzero result means no transaction is open. If the caller has one open, this work joins
    // it and the caller decides whether it is committed.
    if (sqlite3_get_autocommit(conn.raw()) != 0) {
      // Begun before the highest number is read, so that the read and the insert see the same
      // state and no other connection can take the number in between.
      auto t = Transaction::begin(conn);
      if (!t) return std::unexpected(AppendStepError{AppendStepStage::MaxSequence, t.error()});
      tx.emplace(std::move(*t));
    }
    auto max = load_max_step_sequence(conn, session_id);
    if (!max) return std::unexpected(AppendStepError{AppendStepStage::MaxSequence, max.error()});
    // Checked before adding one, since signed overflow is undefined behavior. Only a session that
    // already holds step 2147483647 ends here, and it does so without a retry.
    if (*max && **max == std::numeric_limits<int32_t>::max()) {
      return std::unexpected(AppendStepError{
          AppendStepStage::MaxSequence,
          SqlError{SQLITE_RANGE, fmt::format("session {} has no step number left", session_id)}});
    }
    // The values follow the field order of the struct. The number is one above the highest, so 4
    // gives 5 and an empty session gives 0; gaps left by deleted steps are not filled. Without a
    // fixed id, each attempt makes a new one.
    NewResearchStep step{settings.id ? *settings.id : new_uuid_v4(),
                         std::string(session_id),
                         *max ? **max + 1 : 0,
                         std::string(step_type),
                         std::string(content_json),
                         Timestamp::now()};
    auto inserted = execute_step_insert(conn, step);
    if (inserted && tx) {
      // A failed commit is reported as an insert failure and is not retried.
      if (auto c = tx->commit(); !c) {
        return std::unexpected(AppendStepError{AppendStepStage::Insert, c.error()});
      }
    }
    if (inserted) {
      // Runs after any commit made here. A Reload error therefore doesn't mean the step is absent:
      // it was inserted, and appending again would add a second one.
      auto row = load_step_by_id(conn, step.id);
      if (!row) return std::unexpected(AppendStepError{AppendStepStage::Reload, row.error()});
      return *row;
    }
    tx.reset();  // rolls back before the wait, so other writers are not held up
    // Only a unique violation is worth repeating, because the next round reads the highest number
    // afresh. With attempts = 3, the rounds numbered 0 and 1 may retry and round 2 returns its
    // error; with 1 there is no retry.
    if (!is_unique_violation(inserted.error()) || attempt + 1 >= attempts) {
      return std::unexpected(AppendStepError{AppendStepStage::Insert, inserted.error()});
    }
    log::warn(settings.log_target,
              "sequence_number collision for session {} on attempt {}, retrying", session_id,
              attempt);
    // Blocks the calling thread for the whole wait, so the longest delay grows with the number of
    // attempts.
    std::this_thread::sleep_for(settings.retry_wait);
  }
}

}  // namespace kestrin::db
