#include "migrations/session_to_project/convert_step.hpp"

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/uuid.hpp"
#include "db/artifact_outputs.hpp"
#include "db/artifacts.hpp"
#include "db/query.hpp"
#include "db/research_steps.hpp"
#include "json/json.hpp"

namespace kestrin::migrations::session_to_project {
namespace {

constexpr std::string_view kChangeType = "agent_generated";
constexpr std::string_view kFlarnAppResult = "result_flarn_app";

bool is_output_content_type(std::string_view type) {
  return type == "result_execute_python" || type == "result_writeup" || type == kFlarnAppResult;
}

// The last component of a file name that either separator may split; the whole text when it has
// none (empty, ".", ".." or only separators).
std::string output_key(std::string_view filename) {
  std::string_view last;
  size_t pos = 0;
  while (pos <= filename.size()) {
    size_t end = filename.find_first_of("/\\", pos);
    if (end == std::string_view::npos) end = filename.size();
    std::string_view part = filename.substr(pos, end - pos);
    if (!part.empty() && part != ".") last = part;
    pos = end + 1;
  }
  if (last.empty() || last == "..") return std::string(filename);
  return std::string(last);
}

struct PendingOutput {
  std::string status;
  std::string content_type;
  std::optional<std::string> output_snapshot;
  std::optional<std::string> thumbnails_json;
  std::optional<std::string> summary;
  std::optional<std::string> notes_json;
};

const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const nlohmann::json& object, const char* key) {
  const nlohmann::json* v = member(object, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// The output one stored result step records, under its output key; none for a step that names
// no usable content type or file.
std::optional<std::pair<std::string, PendingOutput>> read_result_step(std::string_view text) {
  // Stored step content is the backend's own JSON: a repeated key keeps its later value.
  json::ReadOptions options;
  options.allow_duplicate_key = [](std::string_view, std::string_view) { return true; };
  auto content = json::parse_strict(text, options);
  if (!content || !content->is_object()) return std::nullopt;
  auto content_type = string_member(*content, "content_type");
  auto filename = string_member(*content, "filename");
  if (!content_type || !is_output_content_type(*content_type) || !filename) return std::nullopt;

  std::string key = output_key(*filename);
  PendingOutput out;
  out.status = string_member(*content, "status") == "success" ? "success" : "error";
  out.content_type = *content_type;
  if (*content_type == kFlarnAppResult) {
    nlohmann::ordered_json snapshot = nlohmann::ordered_json::object();
    snapshot["content_type"] = kFlarnAppResult;
    snapshot["filename"] = key;
    snapshot["status"] = out.status;
    out.output_snapshot = json::dump_ordered(snapshot);
  } else {
    db::BuiltThumbnails built = db::build_thumbnails_json(string_member(*content, "output"));
    out.output_snapshot = std::move(built.output_snapshot);
    out.thumbnails_json = std::move(built.thumbnails_json);
  }
  out.summary = string_member(*content, "summary");
  if (const nlohmann::json* notes = member(*content, "notes");
      notes != nullptr && notes->is_array() && !notes->empty()) {
    out.notes_json = json::dump_sorted(*notes);
  }
  return std::pair{std::move(key), std::move(out)};
}

struct FileRecords {
  db::ProjectArtifactRow artifact;
  db::ProjectArtifactVersionRow version;
  db::ArtifactVersionEventRow event;
};

}  // namespace

db::SqlResult<ConversionCounts> convert_session_step(db::Connection& conn,
                                                     std::string_view project_id,
                                                     std::string_view session_id,
                                                     const std::vector<MigratedFile>& files) {
  const std::string session(session_id);
  std::vector<FileRecords> records;
  records.reserve(files.size());
  for (const MigratedFile& file : files) {
    auto artifact = db::new_project_artifact_row(project_id, file.name);
    auto version = db::new_artifact_version_row(artifact.id, session, file.content);
    auto event =
        db::new_version_event_row(artifact.id, 1, version.id, session, std::nullopt, kChangeType);
    records.push_back({std::move(artifact), std::move(version), std::move(event)});
  }

  std::map<std::string, PendingOutput> pending;
  if (auto steps = db::load_step_contents_by_type(conn, session_id, "result")) {
    for (const std::string& text : *steps) {
      if (auto output = read_result_step(text)) pending[output->first] = std::move(output->second);
    }
  }

  const db::Timestamp outputs_at = db::Timestamp::now();
  std::vector<db::ProjectArtifactOutputRow> outputs;
  for (const FileRecords& r : records) {
    auto it = pending.find(r.artifact.path);
    if (it == pending.end()) continue;
    const PendingOutput& p = it->second;
    db::ProjectArtifactOutputRow row;
    row.id = uuid_v5(kUuidOidNamespace, r.version.id);
    row.artifact_version_id = r.version.id;
    row.output_snapshot = p.output_snapshot;
    row.thumbnails_json = p.thumbnails_json;
    row.status = p.status;
    row.summary = p.summary;
    row.notes_json = p.notes_json;
    row.content_type = p.content_type;
    row.created_at = outputs_at;
    outputs.push_back(std::move(row));
  }

  for (const FileRecords& r : records) {
    for (const db::Query& q : {db::insert_or_ignore_project_artifacts_sql(r.artifact),
                               db::insert_or_ignore_artifact_versions_sql(r.version),
                               db::insert_or_ignore_version_events_sql(r.event)}) {
      if (auto n = db::execute(conn, q); !n) return std::unexpected(n.error());
    }
  }
  for (const db::ProjectArtifactOutputRow& row : outputs) {
    if (auto n = db::execute(conn, db::insert_or_ignore_artifact_outputs_sql(row)); !n) {
      return std::unexpected(n.error());
    }
  }
  return ConversionCounts{files.size(), outputs.size()};
}

}  // namespace kestrin::migrations::session_to_project
