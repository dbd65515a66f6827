// Notes of a code step: after a run has produced its output row, one LLM call asks for a
// one-sentence finding with the key numbers and a methodology list that lets a reader check how
// they were derived. The reply's <finding> and <methodology> elements become at most two notes,
// which are stored in the step's content ("notes", when a step is given) and, with the summary,
// in the output row. generate_notes never fails: problems are logged, and what was found is
// returned. A stopped call (its task stopped) stores nothing.
//
// persist_notes writes the step's notes in one IMMEDIATE read-modify-write, so it never drops a
// key that another writer (the code step pipeline) sets on the same step meanwhile.
//
// Thread-safety: safe from any thread; calls share the LLM client only.
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "agent/code_steps/chart_review/review.hpp"
#include "db/pool.hpp"
#include "research/step_records.hpp"

namespace kestrin::agent::code_steps::note_generation::service {

std::string_view note_generation_prompt();
std::string_view note_response_format();

struct NotesInput {
  std::optional<std::string> step_id;  // none when the artifact API ran the code
  std::string output_id;
  std::string code;
  std::optional<std::string> summary;
  std::optional<std::string> image_base64;
  std::string team_id;  // the program's own team id; empty for none
  std::string user_context;
};

struct GeneratedNotes {
  std::vector<research::NoteItem> notes;  // the finding before the methodology
  std::optional<std::string> error;       // no usable reply came back
  bool stopped = false;                   // the call was stopped; nothing was stored
};

// The system prompt, with the user's context when there is one.
std::string notes_system_prompt(std::string_view user_context);
// The user message's text part; `now_utc` as "%Y-%m-%d %H:%M".
std::string notes_user_text(std::string_view code, const std::optional<std::string>& summary,
                            std::string_view now_utc);

GeneratedNotes generate_notes(const chart_review::review::LlmServices& services,
                              const db::DbPool& pool, const NotesInput& input,
                              std::stop_token st = {});

// The notes as the JSON array both places store: [{"text", "type"}, ...].
nlohmann::json notes_array(const std::vector<research::NoteItem>& notes);

// Stores the notes into the step (when notes and a step id are given) and the summary and notes
// into the output row. Logs every problem; returns nothing.
void persist_notes(const db::DbPool& pool, const std::vector<research::NoteItem>& notes,
                   std::string_view output_id, const std::optional<std::string>& step_id,
                   const std::optional<std::string>& summary);

}  // namespace kestrin::agent::code_steps::note_generation::service
