/*
 * Turns database rows about artifact runs and events into the API's records, and those records
 * into JSON. For a run output, load_output_snapshot fetches the newest row, snapshot_of maps it
 * and parses its notes, and to_json writes it; a timeline entry goes from event row to item to
 * JSON in the same way. Bad notes never fail an answer, they only leave the list empty, whereas
 * database errors become 500 responses.
 */
#include "handlers/artifact_answers.hpp"

#include <algorithm>

#include "db/timestamp.hpp"
#include "json/json.hpp"

namespace kestrin::handlers::artifact_answers {
namespace {

using ojson = nlohmann::ordered_json;

// The explicit null keeps the key in the object, so clients find the same members whether or not a
// value exists.
ojson opt_text(const std::optional<std::string>& v) { return v ? ojson(*v) : ojson(nullptr); }

// The pointer of an element of the top-level array: "/0", "/1", ...
bool is_element_pointer(std::string_view pointer) {
  // "/12" passes; "", "/", "/a" and "/0/type" do not, so objects nested inside a note are not
  // taken for notes.
  return pointer.size() > 1 && pointer[0] == '/' &&
         std::all_of(pointer.begin() + 1, pointer.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

// Accepts ["finding","x"] and {"type":"finding","text":"x"} alike; an array of any other length is
// refused, while extra object members are ignored.
std::optional<NoteContent> read_note(const nlohmann::json& v) {
  if (v.is_array()) {
    if (v.size() != 2 || !v[0].is_string() || !v[1].is_string()) return std::nullopt;
    return NoteContent{v[0].get<std::string>(), v[1].get<std::string>()};
  }
  if (!v.is_object()) return std::nullopt;
  auto type = v.find("type");
  auto text = v.find("text");
  if (type == v.end() || text == v.end() || !type->is_string() || !text->is_string()) {
    return std::nullopt;
  }
  return NoteContent{type->get<std::string>(), text->get<std::string>()};
}

}  // namespace

std::vector<NoteContent> parse_notes_json(const std::optional<std::string>& notes_json) {
  if (!notes_json) return {};
  // A note may repeat the members it does not use, not `type` or `text`.
  json::ReadOptions options;
  // True permits the repeat. A second "text" directly in the note at "/0" makes the parse fail and
  // so drops all notes; a second "text" inside "/0/extra" is let through.
  options.allow_duplicate_key = [](std::string_view parent, std::string_view key) {
    return !(is_element_pointer(parent) && (key == "type" || key == "text"));
  };
  auto doc = json::parse_strict(*notes_json, options);
  if (!doc || !doc->is_array()) return {};
  std::vector<NoteContent> notes;
  notes.reserve(doc->size());
  for (const auto& element : *doc) {
    auto note = read_note(element);
    // All or nothing: three notes of which the second lacks its text give none, not two.
    if (!note) return {};
    notes.push_back(std::move(*note));
  }
  return notes;
}

OutputSnapshotResponse snapshot_of(const std::optional<db::ProjectArtifactOutputRow>& row) {
  OutputSnapshotResponse out;
  if (!row) return out;
  out.output_snapshot = row->output_snapshot;
  out.status = row->status;
  out.summary = row->summary;
  out.notes = parse_notes_json(row->notes_json);
  out.content_type = row->content_type;
  out.created_at = row->created_at;
  return out;
}

ojson to_json(const OutputSnapshotResponse& s) {
  ojson notes = ojson::array();
  for (const auto& n : s.notes) {
    ojson note;
    note["type"] = n.type;
    note["text"] = n.text;
    notes.push_back(std::move(note));
  }
  ojson out;
  out["output_snapshot"] = opt_text(s.output_snapshot);
  out["status"] = opt_text(s.status);
  out["summary"] = opt_text(s.summary);
  out["notes"] = std::move(notes);
  out["content_type"] = opt_text(s.content_type);
  out["created_at"] =
      s.created_at ? ojson(db::format_utc_timestamp(*s.created_at)) : ojson(nullptr);
  return out;
}

db::SqlResult<OutputSnapshotResponse> load_output_snapshot(db::Connection& conn,
                                                           std::string_view version_id) {
  auto row = db::load_newest_output(conn, version_id);
  if (!row) return std::unexpected(row.error());
  // A version without any output is not an error: the inner optional is empty and becomes the
  // empty snapshot.
  return snapshot_of(*row);
}

ArtifactVersionItem artifact_version_item_from_event(const db::ArtifactVersionEventRow& e) {
  // Filled by position, so the order must follow the members of ArtifactVersionItem; swapping
  // neighbours of the same type, such as session_id and step_id, would still compile.
  return ArtifactVersionItem{e.id,         e.artifact_id, e.version_number, e.change_type,
                             e.session_id, e.step_id,     e.created_at,     std::nullopt};
}

ojson to_json(const ArtifactVersionItem& item) {
  ojson out;
  out["id"] = item.id;
  out["artifact_id"] = item.artifact_id;
  out["version"] = item.version;
  out["change_type"] = item.change_type;
  out["session_id"] = opt_text(item.session_id);
  out["step_id"] = opt_text(item.step_id);
  out["created_at"] = db::format_utc_timestamp(item.created_at);
  out["last_run_status"] = opt_text(item.last_run_status);
  return out;
}

http_server::Response db_error_response(const db::DbError& error) {
  return http_server::Response::error(500, error.display());
}

http_server::Response statement_error_response(const db::SqlError& error) {
  return db_error_response(db::DbError::connection(error.display()));
}

std::optional<http_server::Response> refuse_unless_project_artifact(
    db::Connection& conn, const std::string& project_id, const std::string& artifact_id) {
  auto count = db::count_project_artifact(conn, project_id, artifact_id);
  // Tested before the count is read, so a database failure is not reported as a missing artifact.
  if (!count) return statement_error_response(count.error());
  if (*count < 1) return http_server::Response::error(404, "Artifact not found");
  return std::nullopt;
}

}  // namespace kestrin::handlers::artifact_answers
