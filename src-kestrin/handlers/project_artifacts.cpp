/*
 * Answers read requests about a project's artifacts with JSON built from database rows. A handler
 * reads its query and path values, takes a connection, finds the project or artifact, then follows
 * it to its version events and from there to code or run output. Each database result is tested
 * before the next step uses it: a failed connection goes through db_error_response, a failed
 * statement through statement_error_response, and a missing row becomes a 404. The list handler
 * joins three result sets in memory through maps that point into the loaded rows.
 */
#include "handlers/project_artifacts.hpp"

#include <unordered_map>

#include "common/path_safety.hpp"
#include "db/artifact_list.hpp"
#include "db/artifact_outputs.hpp"
#include "db/artifacts.hpp"
#include "db/research_projects.hpp"
#include "handlers/artifact_answers.hpp"
#include "handlers/request.hpp"

namespace kestrin::handlers::project_artifacts {
namespace {

using artifact_answers::db_error_response;
using artifact_answers::statement_error_response;
using ojson = nlohmann::ordered_json;

// A list item keeps this many thumbnails of its newest output.
constexpr size_t kListThumbnails = 4;

// An absent value becomes JSON null, so the key stays in the reply instead of disappearing.
ojson opt_text(const std::optional<std::string>& v) { return v ? ojson(*v) : ojson(nullptr); }

// The required `path` of the routes that name an artifact by its path.
std::expected<std::string, Response> path_query(const Request& request) {
  auto fields = query_fields(request, {"path"});
  if (!fields) return std::unexpected(std::move(fields.error()));
  // This tests presence only: a path that is present but empty passes and is left to the caller.
  if (!(*fields)[0]) return std::unexpected(query_rejection("missing field `path`"));
  return std::move(*(*fields)[0]);
}

// Borrows from a row of the loaded output summaries, so it is valid only while that result is
// alive and unchanged.
struct NewestOutput {
  const std::optional<std::string>* thumbnails_json = nullptr;
  const std::string* status = nullptr;
};

}  // namespace

Response list_project_artifacts(Request& request, const ServerStatePtr& state) {
  auto fields = query_fields(request, {"session_id", "search"});
  if (!fields) return std::move(fields.error());
  // The indexes follow the order of the names passed to query_fields above: 0 is session_id, 1 is
  // search. Reordering one list without the other would swap the filters.
  db::ArtifactListFilter filter{std::move((*fields)[0]), std::move((*fields)[1])};
  std::string project_id(request.param("project_id"));

  auto conn = state->global_pool.get();
  if (!conn) return db_error_response(conn.error());
  auto projects = db::count_research_project(conn->get(), project_id);
  if (!projects) return statement_error_response(projects.error());
  // Checked on its own so that an unknown project answers 404, while a known project without
  // matching artifacts answers 200 with an empty list.
  if (*projects < 1) return Response::error(404, "Project not found");

  auto artifacts = db::load_project_artifact_list(conn->get(), project_id, filter);
  if (!artifacts) return statement_error_response(artifacts.error());
  std::vector<std::string> artifact_ids;
  artifact_ids.reserve(artifacts->size());
  for (const auto& a : *artifacts) artifact_ids.push_back(a.id);

  auto events = db::load_latest_events_of_artifacts(conn->get(), artifact_ids);
  if (!events) return statement_error_response(events.error());
  // Keys and pointers refer into `events`, which must not be changed or destroyed while this map
  // is in use.
  std::unordered_map<std::string_view, const db::ArtifactVersionEventRow*> latest;
  latest.reserve(artifacts->size());
  // try_emplace keeps the first row for an artifact and ignores a later one with the same id.
  for (const auto& e : *events) latest.try_emplace(e.artifact_id, &e);

  std::vector<std::string> version_ids;
  version_ids.reserve(latest.size());
  // The map yields the ids in no particular order. That does no harm, because the outputs are
  // matched again by version id below. An artifact without an event contributes no id.
  for (const auto& [_, e] : latest) version_ids.push_back(e->version_id);
  auto outputs = db::load_newest_output_summaries(conn->get(), version_ids);
  if (!outputs) return statement_error_response(outputs.error());
  std::unordered_map<std::string_view, NewestOutput> newest;
  newest.reserve(version_ids.size());
  for (const auto& o : *outputs) {
    newest.try_emplace(o.artifact_version_id, NewestOutput{&o.thumbnails_json, &o.status});
  }

  // Made an array explicitly: a default-constructed value would serialize as null when there are
  // no artifacts.
  ojson items = ojson::array();
  // Walks the query result rather than the maps, so the reply keeps the order in which the
  // artifacts were loaded.
  for (const auto& a : *artifacts) {
    ojson item;
    item["id"] = a.id;
    item["path"] = a.path;
    auto e = latest.find(a.id);
    // Two lookups in a row: artifact id to latest event, then that event's version id to its
    // output. The pointer stays null when either one finds nothing, and the output fields below
    // depend on it alone.
    const NewestOutput* output = nullptr;
    if (e != latest.end()) {
      auto o = newest.find(e->second->version_id);
      if (o != newest.end()) output = &o->second;
    }
    // An artifact without any event is still listed, as version 1 with a null session.
    item["version"] = e != latest.end() ? e->second->version_number : 1;
    item["session_id"] = e != latest.end() ? opt_text(e->second->session_id) : ojson(nullptr);
    item["created_at"] = db::format_utc_timestamp(a.created_at);
    item["archived_at"] =
        a.archived_at ? ojson(db::format_utc_timestamp(*a.archived_at)) : ojson(nullptr);
    item["has_output"] = output != nullptr;
    item["last_run_status"] = output ? ojson(*output->status) : ojson(nullptr);
    ojson thumbnails = ojson::array();
    if (output) {
      auto parsed = db::parse_optional_thumbnails_json(*output->thumbnails_json);
      // Both bounds are needed: six parsed thumbnails give the first four, two give both, and none
      // leaves the array empty.
      for (size_t i = 0; i < parsed.size() && i < kListThumbnails; ++i) {
        thumbnails.push_back(db::serialize_thumbnail_item(parsed[i]));
      }
    }
    item["thumbnails"] = std::move(thumbnails);
    items.push_back(std::move(item));
  }
  ojson body;
  body["artifacts"] = std::move(items);
  return Response::json(200, body);
}

// Goes from path to artifact, from artifact to its latest event, and from that event to the stored
// version. The 404 text tells where the chain ended: "Artifact not found" for the path, "File not
// found" for a missing event or version row.
Response get_artifact_content(Request& request, const ServerStatePtr& state) {
  auto path = path_query(request);
  if (!path) return std::move(path.error());
  // Only compared with stored paths; the empty path names no artifact and is looked up as such.
  if (!path->empty() && !is_safe_relative_path(*path)) {
    return Response::error(400, "Invalid path");
  }
  std::string project_id(request.param("project_id"));

  auto conn = state->global_pool.get();
  if (!conn) return db_error_response(conn.error());
  auto artifact = db::query_artifact_by_project_and_path(conn->get(), project_id, *path);
  if (!artifact) {
    if (db::is_not_found(artifact.error())) return Response::error(404, "Artifact not found");
    return statement_error_response(artifact.error());
  }
  auto event = db::load_artifact_version(conn->get(), artifact->id, "latest");
  if (!event) return statement_error_response(event.error());
  // The result has two layers: the outer one fails on a database error, handled above, and the
  // inner one is empty when the artifact has no version.
  if (!*event) return Response::error(404, "File not found");
  auto content = db::query_artifact_version_by_id(conn->get(), (*event)->version_id);
  if (!content) {
    if (db::is_not_found(content.error())) return Response::error(404, "File not found");
    return statement_error_response(content.error());
  }
  ojson body;
  // A version stored without code answers 200 with an empty string, not an error.
  body["content"] = content->code.value_or(std::string());
  return Response::json(200, body);
}

Response list_project_artifact_versions(Request& request, const ServerStatePtr& state) {
  auto path = path_query(request);
  if (!path) return std::move(path.error());
  std::string project_id(request.param("project_id"));

  auto conn = state->global_pool.get();
  if (!conn) return db_error_response(conn.error());
  auto artifact = db::query_artifact_by_project_and_path(conn->get(), project_id, *path);
  if (!artifact) {
    if (db::is_not_found(artifact.error())) return Response::error(404, "Artifact not found");
    return statement_error_response(artifact.error());
  }
  auto events = db::list_artifact_version_events(conn->get(), artifact->id);
  if (!events) return statement_error_response(events.error());
  // The array itself is the reply body here, without an enclosing object, and an artifact without
  // events answers [].
  ojson items = ojson::array();
  for (const auto& e : *events) {
    ojson item;
    item["id"] = e.id;
    // Taken from the artifact row, so every item of the timeline shows the same path.
    item["path"] = artifact->path;
    item["session_id"] = opt_text(e.session_id);
    item["version"] = e.version_number;
    item["created_at"] = db::format_utc_timestamp(e.created_at);
    items.push_back(std::move(item));
  }
  return Response::json(200, items);
}

Response get_artifact_latest_output(Request& request, const ServerStatePtr& state) {
  std::string project_id(request.param("project_id"));
  std::string artifact_id(request.param("artifact_id"));

  auto conn = state->global_pool.get();
  if (!conn) return db_error_response(conn.error());
  // Must come before the version lookup, which takes the artifact id alone and so does not tie it
  // to the project in the URL.
  if (auto refused =
          artifact_answers::refuse_unless_project_artifact(conn->get(), project_id, artifact_id)) {
    return std::move(*refused);
  }
  auto event = db::load_artifact_version(conn->get(), artifact_id, "latest");
  if (!event) return statement_error_response(event.error());
  // Left at its defaults when the artifact has no version, which answers 200 with an empty
  // snapshot rather than 404.
  artifact_answers::OutputSnapshotResponse snapshot;
  if (*event) {
    auto loaded = artifact_answers::load_output_snapshot(conn->get(), (*event)->version_id);
    if (!loaded) return statement_error_response(loaded.error());
    snapshot = std::move(*loaded);
  }
  return Response::json(200, artifact_answers::to_json(snapshot));
}

}  // namespace kestrin::handlers::project_artifacts
