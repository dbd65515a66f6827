/*
 * Turns stored session and step rows into the JSON the API answers with. Sessions go through a
 * typed record into ordered JSON, whose keys keep the order in which they are set. Steps can also
 * be appended straight to a text, and append_step_json tries the cheapest way first: reuse the
 * stored text, else parse it with long strings set aside, else read it in full, with a placeholder
 * for unreadable content. The ways must agree on the result, so a change to a step's fields or
 * their order has to be made in to_json, append_step and the view form of append_step_json alike.
 */
#include "handlers/research_sessions/types.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <optional>

#include "common/logging.hpp"
#include "json/json.hpp"
#include "json/long_strings.hpp"
#include "research/stored_step_text.hpp"

namespace kestrin::handlers::research_sessions::types {
namespace {

constexpr std::string_view kTypesTarget = "kestrin::handlers::research_sessions::types";
constexpr std::string_view kResponsesTarget = "kestrin::handlers::research_sessions::responses";

// The position in this table and the next is the enum's numeric value, used in both directions by
// casts. The texts must therefore stay in the order of the enumerators, and a new enumerator needs
// its text at the same place.
constexpr std::array<std::string_view, 6> kStatusTexts = {"running", "waiting_for_answer", "done",
                                                          "stopped", "interrupted",        "error"};
constexpr std::array<std::string_view, 4> kStepTypeTexts = {"human", "assistant", "result",
                                                            "system"};

using ojson = nlohmann::ordered_json;

// An absent value is written as null, so the key is always present in the answer.
ojson optional_text(const std::optional<std::string>& v) { return v ? ojson(*v) : ojson(nullptr); }

ojson text_list(const std::vector<std::string>& v) {
  ojson a = ojson::array();
  for (const std::string& s : v) a.push_back(s);
  return a;
}

// Adds to an object the caller has made instead of returning a new one, so that the send-message
// reply can set `step_id` first and have the same fields follow.
void put_session(ojson& out, const SessionResponse& s) {
  out["id"] = s.id;
  out["prompt"] = s.prompt;
  out["name"] = optional_text(s.name);
  out["status"] = session_status_text(s.status);
  out["created_at"] = format_api_time(s.created_at);
  out["updated_at"] = format_api_time(s.updated_at);
  out["uploaded_filenames"] = text_list(s.uploaded_filenames);
  out["current_phase"] = optional_text(s.current_phase);
  ojson thumbnails = ojson::array();
  for (const db::ThumbnailItem& t : s.thumbnails)
    thumbnails.push_back(db::serialize_thumbnail_item(t));
  out["thumbnails"] = std::move(thumbnails);
  out["team_id"] = optional_text(s.team_id);
  out["is_example"] = s.is_example;
  out["project_id"] = s.project_id;
}

// Takes the place of content that cannot be read, so that one bad row shows up as an error event
// and the other steps can still be answered. Only the content is replaced; the step keeps the type
// its row names.
research::StepContent malformed_content() {
  research::SystemStepContent system;
  system.event = "error";
  system.message = "Malformed step content";
  return research::StepContent{std::move(system)};
}

// The stored content as a record. Stored steps are nearly always well-formed, so the fast reader
// comes first; the strict reader runs only when that fails, for its reason.
research::ReadResult<research::StepContent> read_stored_content(std::string_view text) {
  if (auto doc = json::parse_fast(text)) {
    // Valid JSON that is not a valid step also falls through to the strict reader, since that one
    // supplies the reason for the refusal.
    auto content = research::read_step_content(*doc);
    if (content) return content;
  }
  return research::deserialize_step_content(text);
}

// Stored texts this long are set aside while a step is read and written (shorter ones cost less
// to read than to set aside).
constexpr size_t kLongText = 128;

// The record of `row` with the given content.
StepResponse with_content(const db::ResearchStepRow& row, research::StepContent content) {
  StepResponse out;
  out.content = std::move(content);
  out.step_type = parse_step_type(row.step_type);
  out.created_at = row.created_at;
  out.id = row.id;
  out.session_id = row.session_id;
  out.sequence_number = row.sequence_number;
  return out;
}

// The step's object with its content written by `write_content`; the same text as the compact
// dump of to_json(step).
template <class WriteContent>
void append_step(std::string& out, const StepResponse& step, WriteContent&& write_content) {
  // Strings go through the JSON writer, which adds the quotes and escapes, while the number and
  // the punctuation are written as they are. `write_content` must append exactly one JSON value,
  // or the object around it breaks.
  out += R"({"id":)";
  out += json::dump_ordered(step.id);
  out += R"(,"session_id":)";
  out += json::dump_ordered(step.session_id);
  out += R"(,"sequence_number":)";
  out += std::to_string(step.sequence_number);
  out += R"(,"step_type":)";
  out += json::dump_ordered(std::string(step_type_text(step.step_type)));
  out += R"(,"content":)";
  write_content(out);
  out += R"(,"created_at":)";
  out += json::dump_ordered(format_api_time(step.created_at));
  out.push_back('}');
}

// The type a stored step type names, none for any other text.
std::optional<StepType> known_step_type(std::string_view text) {
  for (size_t i = 0; i < kStepTypeTexts.size(); ++i) {
    if (kStepTypeTexts[i] == text) return static_cast<StepType>(i);
  }
  return std::nullopt;
}

// `s` as a JSON string: as it stands when nothing in it needs an escape (ids, names of types),
// through the writer otherwise.
void append_text(std::string& out, std::string_view s) {
  // Bytes from 0x80 up are left to the writer as well, and the cast keeps the range test the same
  // whether char is signed or not. An id like step-1 is copied between quotes, one containing a
  // quote mark is not. An empty text counts as plain and gives a pair of quotes.
  const bool plain = std::all_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x80 && c != '"' && c != '\\';
  });
  if (!plain) {
    out += json::dump_ordered(std::string(s));
    return;
  }
  out.push_back('"');
  out += s;
  out.push_back('"');
}

}  // namespace

std::string_view session_status_text(SessionStatus status) {
  // The index is not checked, so `status` must be one of the enumerators.
  return kStatusTexts[static_cast<size_t>(status)];
}

std::string_view step_type_text(StepType type) { return kStepTypeTexts[static_cast<size_t>(type)]; }

// Does not fail on a text outside the table: "paused", for example, is logged and reported as
// Error, so the session can still be shown.
SessionStatus parse_session_status(std::string_view text) {
  for (size_t i = 0; i < kStatusTexts.size(); ++i) {
    if (kStatusTexts[i] == text) return static_cast<SessionStatus>(i);
  }
  log::warn(kTypesTarget, "[research_sessions] Unknown session status '{}', defaulting to Error",
            text);
  return SessionStatus::Error;
}

StepType parse_step_type(std::string_view text) {
  if (const std::optional<StepType> type = known_step_type(text)) return *type;
  log::warn(kTypesTarget, "[research_sessions] Unknown step_type '{}', defaulting to System", text);
  return StepType::System;
}

std::string format_api_time(const db::Timestamp& t) {
  using namespace std::chrono;
  const sys_seconds at{seconds(t.unix_seconds)};
  // Rounds towards the earlier day, which matters before 1970: -1 second falls on day -1 with
  // 86399 seconds left, giving 1969-12-31T23:59:59Z. Cutting towards zero would give day 0 and a
  // negative time of day.
  const sys_days day = floor<days>(at);
  const year_month_day ymd(day);
  const hh_mm_ss<seconds> time(at - day);
  const int year = static_cast<int>(ymd.year());
  // Such years do not fit the fixed four digits of the template below, so the formatter writes
  // them.
  if (year < 0 || year > 9999) {
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year,
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                       time.hours().count(), time.minutes().count(), time.seconds().count());
  }
  // Written for every step of an answer: digits by hand rather than through the formatter.
  char text[] = "0000-00-00T00:00:00Z";
  // Fills `digits` places from right to left, so leading zeros come by themselves: put(5, 7, 2)
  // writes '7' at 6 and '0' at 5. The offsets used below hit only the zeros of the template and
  // leave its separators alone.
  const auto put = [&](size_t at, unsigned value, size_t digits) {
    for (size_t i = digits; i-- > 0; value /= 10)
      text[at + i] = static_cast<char>('0' + value % 10);
  };
  put(0, static_cast<unsigned>(year), 4);
  put(5, static_cast<unsigned>(ymd.month()), 2);
  put(8, static_cast<unsigned>(ymd.day()), 2);
  put(11, static_cast<unsigned>(time.hours().count()), 2);
  put(14, static_cast<unsigned>(time.minutes().count()), 2);
  put(17, static_cast<unsigned>(time.seconds().count()), 2);
  // One less than the array's size, to leave out the terminating zero: 20 characters of 21.
  return std::string(text, sizeof text - 1);
}

// Names are returned in step order and duplicates are kept. Steps of every type are looked at, not
// just human ones; content that cannot be read, or that has no list of files, adds nothing.
std::vector<std::string> collect_uploaded_filenames(const std::vector<db::ResearchStepRow>& steps) {
  std::vector<std::string> names;
  for (const db::ResearchStepRow& step : steps) {
    auto doc = json::parse_fast(step.content_json);
    if (!doc) {
      auto strict = json::parse_strict(step.content_json);
      if (!strict) continue;
      doc = std::move(*strict);
    }
    if (!doc->is_object()) continue;
    auto files = doc->find("uploaded_files");
    if (files == doc->end() || !files->is_array()) continue;
    for (const auto& item : *files) {
      if (item.is_string()) names.push_back(item.get<std::string>());
    }
  }
  return names;
}

std::expected<SessionResponse, NoProject> session_response_from_row(
    db::ResearchSessionRow row, std::vector<std::string> uploaded_filenames,
    const agent::run::session_phase::SessionPhaseRegistry* phases) {
  // A session without a project has no valid record. The error takes the id along, because the row
  // has been given up by the caller and the id is needed for the message.
  if (!row.project_id) return std::unexpected(NoProject{std::move(row.id)});
  SessionResponse out;
  out.thumbnails = db::parse_optional_thumbnails_json(row.thumbnails_json);
  // Must come before `row.id` is moved into the record below. Without a registry the phase is left
  // unset.
  if (phases) out.current_phase = phases->lookup_session_phase(row.id);
  out.status = parse_session_status(row.status);
  out.created_at = row.created_at;
  out.updated_at = row.updated_at;
  out.id = std::move(row.id);
  out.prompt = std::move(row.prompt);
  out.name = std::move(row.name);
  out.team_id = std::move(row.team_id);
  out.is_example = row.is_example;
  out.project_id = std::move(*row.project_id);
  out.uploaded_filenames = std::move(uploaded_filenames);
  return out;
}

// Always gives a step: content that cannot be read is logged with the step's id and replaced by
// the placeholder from malformed_content.
StepResponse step_to_response(db::ResearchStepRow row) {
  auto content = read_stored_content(row.content_json);
  if (!content) {
    log::warn(kResponsesTarget, "[step_to_response] Failed to parse content_json for step {}: {}",
              row.id, content.error().message);
    return with_content(row, malformed_content());
  }
  return with_content(row, std::move(*content));
}

ojson to_json(const SessionResponse& session) {
  ojson out = ojson::object();
  put_session(out, session);
  return out;
}

ojson to_json(const SendMessageResponse& reply) {
  ojson out = ojson::object();
  // Set before put_session, because ordered JSON writes keys in the order they were added.
  out["step_id"] = reply.step_id;
  put_session(out, reply.session);
  return out;
}

ojson to_json(const StepResponse& step) {
  ojson out = ojson::object();
  out["id"] = step.id;
  out["session_id"] = step.session_id;
  out["sequence_number"] = step.sequence_number;
  out["step_type"] = step_type_text(step.step_type);
  out["content"] = research::step_content_ordered_json(step.content);
  out["created_at"] = format_api_time(step.created_at);
  return out;
}

void append_json(std::string& out, const StepResponse& step) {
  append_step(out, step, [&](std::string& o) {
    o += json::dump_ordered(research::step_content_ordered_json(step.content));
  });
}

void append_step_json(std::string& out, const db::ResearchStepView& row) {
  // Stored as the backend stores it, a content is put in the answer's order straight from its
  // text; any other is read in full.
  const size_t mark = out.size();
  out += R"({"id":)";
  append_text(out, row.id);
  out += R"(,"session_id":)";
  append_text(out, row.session_id);
  out += R"(,"sequence_number":)";
  char digits[16];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, row.sequence_number);
  out.append(digits, end);
  out += R"(,"step_type":)";
  // Looked up without the warning of parse_step_type. An unknown type is handed to the row form
  // instead, which logs it and falls back to System.
  const std::optional<StepType> type = known_step_type(row.step_type);
  bool direct = type.has_value();
  if (direct) {
    out.push_back('"');
    out += step_type_text(*type);
    out += R"(","content":)";
    // Tries to write the content from its stored text without building a record; false means that
    // the text is not in a form this can handle.
    direct = research::append_written_from_stored(row.content_json, out);
  }
  if (!direct) {
    // Cuts the text back to where this step began, including whatever the attempt may have added,
    // so the row form does not leave half an object in front of its own.
    out.resize(mark);
    return append_step_json(out, row.to_row());
  }
  out += R"(,"created_at":)";
  out.push_back('"');
  // Written between bare quotes, since a formatted time contains nothing that needs an escape.
  out += format_api_time(row.created_at);
  out += R"("})";
}

void append_step_json(std::string& out, db::ResearchStepRow row) {
  const json::LongStrings aside = json::LongStrings::set_aside(row.content_json, kLongText);
  std::optional<research::StepContent> content;
  // With no long string set aside there is nothing to gain here, and the step takes the ordinary
  // full read.
  if (aside.count() > 0) {
    if (auto doc = json::parse_fast(aside.text())) {
      if (auto read = research::read_step_content(*doc)) content = std::move(*read);
    }
  }
  // Anything else is read in full, which also gives a refusal its reason.
  if (!content) return append_json(out, step_to_response(std::move(row)));
  // `row` is still whole here: it is moved from only on the return above.
  const StepResponse step = with_content(row, std::move(*content));
  append_step(out, step, [&](std::string& o) {
    // The content is first written in its shortened form, then `restore` puts the long strings
    // back while appending it to the output, so they pass through neither the parser nor the
    // writer.
    aside.restore(o, json::dump_ordered(research::step_content_ordered_json(step.content)));
  });
}

}  // namespace kestrin::handlers::research_sessions::types
