// Statements on research_steps: the step insert, the highest step number of a session, one
// step by id, a session's steps in order (all, or those of one kind), the steps of one kind of
// every session a listing selects, the removal of a session's steps, the contents of its steps
// of one kind, and the reader of one-text-column rows. Numbering: a new step takes the session's
// highest number plus one (0 for the first); two writers that pick the same number are told apart
// by the unique (session_id, sequence_number) constraint, and append_research_step retries with a
// fresh one.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/query.hpp"

namespace kestrin::db {

struct ResearchStepRow {
  std::string id;
  std::string session_id;
  int32_t sequence_number = 0;
  std::string step_type;
  std::string content_json;
  Timestamp created_at;

  bool operator==(const ResearchStepRow&) const = default;
};

using NewResearchStep = ResearchStepRow;

// The qualified select list of every whole-row step SELECT, in ResearchStepRow order.
std::string research_steps_columns_sql();
// "(`id`, ..., `created_at`) VALUES (?, ...)" with the six values bound.
Query research_step_values_sql(const NewResearchStep& step);
// Conditions and ordering shared by the SELECTs.
Query step_session_filter_sql(std::string_view session_id);
Query step_type_filter_sql(std::string_view step_type);
Query steps_by_session_and_type_filter_sql(std::string_view session_id, std::string_view step_type);
std::string order_steps_by_sequence_sql();

Query insert_research_step_sql(const NewResearchStep& step);
Query insert_or_ignore_research_step_sql(const NewResearchStep& step);
Query select_max_step_sequence_sql(std::string_view session_id);
Query select_step_by_id_sql(std::string_view step_id);
Query select_session_steps_sql(std::string_view session_id);
// The session's steps numbered above `after`, in ascending sequence_number: the rest of an answer
// read in pieces, each piece resuming where the one before it ended.
Query select_session_steps_after_sql(std::string_view session_id, int32_t after);
Query select_step_content_by_type_sql(std::string_view session_id, std::string_view step_type);
Query select_session_steps_of_type_sql(std::string_view session_id, std::string_view step_type);
// The steps of one kind of every session that select_sessions_sql(project_id) lists, through a
// join (one statement, whatever the number of sessions), in ascending sequence_number.
Query select_listed_session_steps_sql(const std::optional<std::string>& project_id,
                                      std::string_view step_type);
Query delete_session_steps_sql(std::string_view session_id);

SqlResult<ResearchStepRow> read_research_step_row(const Statement& st);

// A row read in place: its texts stand in the statement's memory until it steps again, so that
// long contents are not copied on the way to an answer.
struct ResearchStepView {
  std::string_view id;
  std::string_view session_id;
  int32_t sequence_number = 0;
  std::string_view step_type;
  std::string_view content_json;
  Timestamp created_at;

  ResearchStepRow to_row() const {
    return ResearchStepRow{std::string(id),        std::string(session_id),   sequence_number,
                           std::string(step_type), std::string(content_json), created_at};
  }
};
SqlResult<ResearchStepView> read_research_step_view(const Statement& st);
// Every row of a prepared whole-row step select, in the order returned; the first row that
// cannot be read ends it with that error.
SqlResult<std::vector<ResearchStepRow>> collect_research_step_rows(Statement& st);
// The texts of a one-column SELECT in row order; NULL values are left out.
SqlResult<std::vector<std::string>> collect_text_column_rows(Statement& st);

// Runs the plain insert; returns the changed rows (1). A taken number or id comes back as a
// unique violation (is_unique_violation), a missing session as a foreign-key error.
SqlResult<int64_t> execute_step_insert(Connection& conn, const NewResearchStep& step);
// The session's highest step number, or none when it has no step.
SqlResult<std::optional<int32_t>> load_max_step_sequence(Connection& conn,
                                                         std::string_view session_id);
// The not-found error when no step has the id.
SqlResult<ResearchStepRow> load_step_by_id(Connection& conn, std::string_view step_id);
SqlResult<std::vector<ResearchStepRow>> load_session_steps(Connection& conn,
                                                           std::string_view session_id);
SqlResult<std::vector<ResearchStepRow>> load_session_steps_of_type(Connection& conn,
                                                                   std::string_view session_id,
                                                                   std::string_view step_type);
SqlResult<std::vector<ResearchStepRow>> load_listed_session_steps(
    Connection& conn, const std::optional<std::string>& project_id, std::string_view step_type);
SqlResult<std::vector<std::string>> load_step_contents_by_type(Connection& conn,
                                                               std::string_view session_id,
                                                               std::string_view step_type);

struct AppendStepSettings {
  int attempts = 3;
  std::chrono::milliseconds retry_wait{50};
  // The retry record belongs to the agent's step writer, which this function serves.
  std::string log_target = "kestrin::agent::db";
  // The step's id, chosen by the caller beforehand (as one a mark names); none: a new one.
  std::optional<std::string> id;
};

// Where an append failed: reading the highest number, inserting, or reading the row back.
enum class AppendStepStage { MaxSequence, Insert, Reload };

struct AppendStepError {
  AppendStepStage stage;
  SqlError error;

  // The stage's context in front of the database's message.
  std::string display() const;
};

// Appends one step under the next free number and returns the stored row. On a connection in
// autocommit mode the read of the highest number and the insert share one IMMEDIATE
// transaction, so concurrent writers through any connection never pick the same number; inside
// a caller's transaction they run in that one. A number taken anyway (a writer outside this
// function) is retried with a fresh one after a short wait, each retry logged at WARN.
std::expected<ResearchStepRow, AppendStepError> append_research_step(
    Connection& conn, std::string_view session_id, std::string_view step_type,
    std::string_view content_json, const AppendStepSettings& settings = {});

}  // namespace kestrin::db
