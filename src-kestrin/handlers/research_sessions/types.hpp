// The records the research-session routes answer with, and their JSON: a session
// (SessionResponse), the send-message reply that puts the new step's id in front of it
// (SendMessageResponse) and one stored step (StepResponse, its content written by the research
// data model). Every object is compact with its keys in one fixed order, and every key is always
// there: an absent value is null and an empty list []. Times are "%Y-%m-%dT%H:%M:%SZ" (whole
// seconds, UTC).
//
// Stored texts that do not fit the model never fail a read: an unknown session status reads as
// "error", an unknown step type as "system", unreadable step content as a system content with
// event "error" and message "Malformed step content", each with one warning; the row is not
// changed. Nothing here writes to the database.
//
// Thread-safety: plain values and functions; the phase registry read is safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/run/session_phase/session_phase.hpp"
#include "db/artifact_outputs.hpp"
#include "db/research_sessions.hpp"
#include "db/research_steps.hpp"
#include "research/step_content.hpp"

namespace kestrin::handlers::research_sessions::types {

enum class SessionStatus { Running, WaitingForAnswer, Done, Stopped, Interrupted, Error };
enum class StepType { Human, Assistant, Result, System };

// "running", "waiting_for_answer", "done", "stopped", "interrupted", "error"
std::string_view session_status_text(SessionStatus status);
// "human", "assistant", "result", "system"
std::string_view step_type_text(StepType type);

// Exact, case-sensitive; any other text is Error (with a warning naming it).
SessionStatus parse_session_status(std::string_view text);
// Exact, case-sensitive; any other text is System (with a warning naming it).
StepType parse_step_type(std::string_view text);

// "%Y-%m-%dT%H:%M:%SZ"; the fraction of a second is dropped.
std::string format_api_time(const db::Timestamp& t);

struct SessionResponse {
  std::string id;
  std::string prompt;
  std::optional<std::string> name;
  SessionStatus status = SessionStatus::Running;
  db::Timestamp created_at;
  db::Timestamp updated_at;
  std::vector<std::string> uploaded_filenames;
  std::optional<std::string> current_phase;
  std::vector<db::ThumbnailItem> thumbnails;
  std::optional<std::string> team_id;
  bool is_example = false;
  std::string project_id;
  bool operator==(const SessionResponse&) const = default;
};

struct SendMessageResponse {
  std::string step_id;
  SessionResponse session;
};

struct StepResponse {
  std::string id;
  std::string session_id;
  int32_t sequence_number = 0;
  StepType step_type = StepType::System;
  research::StepContent content;
  db::Timestamp created_at;
};

// The uploaded file names recorded in the steps' contents ("uploaded_files" arrays, their text
// elements), in step order and array order; duplicates stay, anything unreadable adds nothing.
std::vector<std::string> collect_uploaded_filenames(const std::vector<db::ResearchStepRow>& steps);

// The id of a session whose row has no project: it has no record.
struct NoProject {
  std::string session_id;
};

// The record of one session, its current phase read from `phases` (none when null).
std::expected<SessionResponse, NoProject> session_response_from_row(
    db::ResearchSessionRow row, std::vector<std::string> uploaded_filenames,
    const agent::run::session_phase::SessionPhaseRegistry* phases);

// The record of one step; never fails.
StepResponse step_to_response(db::ResearchStepRow row);

nlohmann::ordered_json to_json(const SessionResponse& session);
nlohmann::ordered_json to_json(const SendMessageResponse& reply);
nlohmann::ordered_json to_json(const StepResponse& step);
// Appends the compact JSON of the step to `out`.
void append_json(std::string& out, const StepResponse& step);
// Appends the compact JSON of the record of `row`: the text of append_json(step_to_response(row)),
// warnings included. The long texts of the stored content are copied from the stored text where
// they already stand in their written form, rather than read and written again.
void append_step_json(std::string& out, db::ResearchStepRow row);
// The same text for a row read in place.
void append_step_json(std::string& out, const db::ResearchStepView& row);

}  // namespace kestrin::handlers::research_sessions::types
