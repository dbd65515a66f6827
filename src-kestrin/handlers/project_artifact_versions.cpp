/*
 * Reads one version of an artifact, lists its timeline and puts an old version back. Each handler
 * takes a pooled connection, makes sure the artifact belongs to the project, and then works on two
 * levels: a timeline event is looked up first, and its version_id leads to the content row with
 * the code and to the outputs recorded for it. Several events can share one content row, so
 * outputs and statuses are found by version_id and not by event.
 */
#include "handlers/project_artifact_versions.hpp"

#include <fmt/format.h>

#include <unordered_map>

#include "artifacts/version_writer.hpp"
#include "common/path_safety.hpp"
#include "db/artifact_outputs.hpp"
#include "db/artifacts.hpp"
#include "handlers/artifact_answers.hpp"

namespace kestrin::handlers::project_artifact_versions {
namespace {

using artifact_answers::db_error_response;
using artifact_answers::statement_error_response;
using ojson = nlohmann::ordered_json;

}  // namespace

Response get_artifact_version(Request& request, const ServerStatePtr& state) {
  std::string project_id(request.param("project_id"));
  std::string artifact_id(request.param("artifact_id"));
  std::string version(request.param("version"));

  auto conn = state->global_pool.get();
  if (!conn) return db_error_response(conn.error());
  // A filled refused is the complete answer; an empty one lets the request go on. The lookups
  // below take no project id, so this check is what ties the artifact to the project in the
  // request.
  if (auto refused =
          artifact_answers::refuse_unless_project_artifact(conn->get(), project_id, artifact_id)) {
    return std::move(*refused);
  }
  auto event = db::load_artifact_version(conn->get(), artifact_id, version);
  if (!event) return statement_error_response(event.error());
  if (!*event) return Response::error(404, "Version not found");
  auto content = db::query_artifact_version_by_id(conn->get(), (*event)->version_id);
  if (!content) {
    if (db::is_not_found(content.error())) return Response::error(404, "Version not found");
    return statement_error_response(content.error());
  }
  auto output = artifact_answers::load_output_snapshot(conn->get(), content->id);
  if (!output) return statement_error_response(output.error());
  ojson body;
  // A content row without code is answered as the empty string, so the key holds text and not
  // null.
  body["code"] = content->code.value_or(std::string());
  body["output"] = artifact_answers::to_json(*output);
  return Response::json(200, body);
}

Response list_artifact_versions(Request& request, const ServerStatePtr& state) {
  std::string project_id(request.param("project_id"));
  std::string artifact_id(request.param("artifact_id"));

  auto conn = state->global_pool.get();
  if (!conn) return db_error_response(conn.error());
  if (auto refused =
          artifact_answers::refuse_unless_project_artifact(conn->get(), project_id, artifact_id)) {
    return std::move(*refused);
  }
  auto events = db::list_artifact_version_events(conn->get(), artifact_id);
  if (!events) return statement_error_response(events.error());

  // May hold the same id twice, since a revert adds an event that points at an existing content
  // row; both entries then show the same status.
  std::vector<std::string> version_ids;
  version_ids.reserve(events->size());
  for (const auto& e : *events) version_ids.push_back(e.version_id);
  auto statuses = db::load_version_output_statuses(conn->get(), version_ids);
  if (!statuses) return statement_error_response(statuses.error());
  // Newest output first: the first status met per content row is its newest run's.
  std::unordered_map<std::string_view, std::string_view> last_status;
  // try_emplace leaves an existing key alone: with rows (a, success), (b, success), (a, other) in
  // that order, a keeps success. The views point into statuses, which must stay unchanged while
  // last_status is in use.
  for (const auto& s : *statuses) last_status.try_emplace(s.artifact_version_id, s.status);

  ojson items = ojson::array();
  for (const auto& e : *events) {
    auto item = artifact_answers::artifact_version_item_from_event(e);
    // Content without any recorded output has no entry in the map, and its item keeps the
    // last_run_status it was built with.
    if (auto s = last_status.find(e.version_id); s != last_status.end()) {
      item.last_run_status = std::string(s->second);
    }
    items.push_back(artifact_answers::to_json(item));
  }
  return Response::json(200, items);
}

Response revert_artifact_version(Request& request, const ServerStatePtr& state) {
  std::string project_id(request.param("project_id"));
  std::string artifact_id(request.param("artifact_id"));
  std::string version(request.param("version"));

  auto conn = state->global_pool.get();
  if (!conn) return db_error_response(conn.error());
  // The row itself is needed here, for its path, so it is fetched in place of the refusal check
  // the other two handlers use.
  auto artifact = db::find_project_artifact_by_id(conn->get(), project_id, artifact_id);
  if (!artifact) {
    if (db::is_not_found(artifact.error())) return Response::error(404, "Artifact not found");
    return statement_error_response(artifact.error());
  }
  // The file is written below <app data>/projects/<project_id>/artifacts: both must be usable
  // on disk before anything is stored.
  if (!is_single_path_segment(project_id) || !is_safe_relative_path(artifact->path)) {
    return Response::error(400, "Invalid artifact path");
  }
  auto target = db::load_artifact_version(conn->get(), artifact_id, version);
  if (!target) return statement_error_response(target.error());
  if (!*target) return Response::error(404, "Version not found");
  auto content = db::query_artifact_version_by_id(conn->get(), (*target)->version_id);
  if (!content) {
    if (db::is_not_found(content.error())) return Response::error(404, "Version not found");
    return statement_error_response(content.error());
  }

  namespace vw = artifacts::version_writer;
  // The checks above come first because this is the step that stores the event and writes the
  // file. A Db error is answered like the failed statements before it; any other kind is reported
  // as a failed file write.
  auto event = vw::record_revert(conn->get(), project_id, artifact_id, artifact->path, content->id,
                                 content->code.value_or(std::string()));
  if (!event) {
    if (event.error().kind == vw::VersionWriterError::Kind::Db) {
      return statement_error_response(event.error().db);
    }
    return Response::error(
        500, fmt::format("Failed to write artifact file: {}", event.error().display()));
  }
  // A revert runs nothing, so the status in the answer is taken from the output already recorded
  // for the restored content.
  auto restored = artifact_answers::load_output_snapshot(conn->get(), event->version_id);
  if (!restored) return statement_error_response(restored.error());
  auto item = artifact_answers::artifact_version_item_from_event(*event);
  item.last_run_status = restored->status;
  return Response::json(201, artifact_answers::to_json(item));
}

}  // namespace kestrin::handlers::project_artifact_versions
