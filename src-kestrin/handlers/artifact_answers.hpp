// The JSON forms the project artifact routes answer with, and the reads they share: one run
// output (OutputSnapshotResponse with its notes), one timeline entry (ArtifactVersionItem), and
// the answers of database failures. Every object is written with its keys in a fixed order,
// absent values as null, times as "YYYY-MM-DDTHH:MM:SSZ".
//
// Thread-safety: plain values and functions; a connection passed in is the calling thread's.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "db/artifact_outputs.hpp"
#include "db/artifacts.hpp"
#include "db/error.hpp"
#include "http_server/http_types.hpp"

namespace kestrin::handlers::artifact_answers {

struct NoteContent {
  std::string type;  // "finding", "methodology", ...
  std::string text;
  bool operator==(const NoteContent&) const = default;
};

// The notes of a stored notes_json: a JSON array whose elements are objects with exactly one
// string `type` and one string `text` (other members ignored) or two-element arrays [type, text].
// NULL, and a text that breaks any of these rules anywhere, give no notes at all.
std::vector<NoteContent> parse_notes_json(const std::optional<std::string>& notes_json);

// One run output as the API hands it out. Without an output all optional members are none and
// the notes empty (the empty snapshot).
struct OutputSnapshotResponse {
  std::optional<std::string> output_snapshot;  // the stored text, never parsed
  std::optional<std::string> status;
  std::optional<std::string> summary;
  std::vector<NoteContent> notes;
  std::optional<std::string> content_type;
  std::optional<db::Timestamp> created_at;
};

OutputSnapshotResponse snapshot_of(const std::optional<db::ProjectArtifactOutputRow>& row);
// {"output_snapshot","status","summary","notes","content_type","created_at"}
nlohmann::ordered_json to_json(const OutputSnapshotResponse& snapshot);

// The newest output of a content row, or the empty snapshot.
db::SqlResult<OutputSnapshotResponse> load_output_snapshot(db::Connection& conn,
                                                           std::string_view version_id);

// One timeline entry; `id` is the event's, not the content row's.
struct ArtifactVersionItem {
  std::string id;
  std::string artifact_id;
  int32_t version = 0;
  std::string change_type;
  std::optional<std::string> session_id;
  std::optional<std::string> step_id;
  db::Timestamp created_at;
  std::optional<std::string> last_run_status;
};

// Everything but last_run_status, which the caller fills in.
ArtifactVersionItem artifact_version_item_from_event(const db::ArtifactVersionEventRow& event);
// {"id","artifact_id","version","change_type","session_id","step_id","created_at",
//  "last_run_status"}
nlohmann::ordered_json to_json(const ArtifactVersionItem& item);

// 500 {"error": the DbError's display}.
http_server::Response db_error_response(const db::DbError& error);
// A failed statement as the DbError it becomes: 500 {"error": "Connection error: {}"}.
http_server::Response statement_error_response(const db::SqlError& error);

// The answer to give when `artifact_id` is not an artifact of `project_id` (404 "Artifact not
// found") or the check failed (500); nothing when it is one.
std::optional<http_server::Response> refuse_unless_project_artifact(db::Connection& conn,
                                                                    const std::string& project_id,
                                                                    const std::string& artifact_id);

}  // namespace kestrin::handlers::artifact_answers
