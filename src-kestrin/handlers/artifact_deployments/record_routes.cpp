/*
 * Answers reads of deployment records as JSON and deletes the record of an app that has gone from
 * its target. Both handlers take a pooled connection, run queries from records.cpp and map a pool
 * failure and a statement failure to replies through separate helpers. Reservation rows are not
 * filtered out, so a client can be given one while a first publication runs. The stale removal
 * asks no target itself: its caller passes in what the target listed.
 */
#include "handlers/artifact_deployments/record_routes.hpp"

#include <chrono>
#include <string>

#include "common/logging.hpp"
#include "db/research_projects.hpp"
#include "handlers/artifact_answers.hpp"
#include "handlers/artifact_deployments/deploy_routes.hpp"
#include "handlers/artifact_deployments/replies.hpp"

namespace kestrin::handlers::artifact_deployments {
namespace {

using artifact_answers::db_error_response;
using artifact_answers::statement_error_response;

}  // namespace

nlohmann::ordered_json deployment_record_json(const ArtifactDeployment& row) {
  nlohmann::ordered_json j;
  j["id"] = row.id;
  j["artifact_id"] = row.artifact_id;
  j["app_id"] = row.app_id;
  j["platform"] = row.platform;
  j["host"] = opt_json(row.host);
  j["slug"] = opt_json(row.slug);
  j["created_at"] = db::format_utc_timestamp(row.created_at);
  j["updated_at"] = db::format_utc_timestamp(row.updated_at);
  j["version_number"] = opt_json(row.version_number);
  return j;
}

// Leaves out id, host and slug, so a client that needs them has to read the artifact's own record.
nlohmann::ordered_json deployment_list_item_json(const ArtifactDeployment& row) {
  nlohmann::ordered_json j;
  j["artifact_id"] = row.artifact_id;
  j["app_id"] = row.app_id;
  j["platform"] = row.platform;
  j["created_at"] = db::format_utc_timestamp(row.created_at);
  j["updated_at"] = db::format_utc_timestamp(row.updated_at);
  j["version_number"] = opt_json(row.version_number);
  return j;
}

// The checks run before a connection is taken, so a row that must stay costs no database work.
// False means the row was kept.
db::DbResult<bool> remove_stale_artifact_deployment(const ServerState& state,
                                                    std::string_view artifact_id,
                                                    const ArtifactDeployment& row,
                                                    bool still_listed) {
  if (still_listed) return false;
  // A reservation is the placeholder of a first publication that may still be running: its
  // placeholder id is unknown to every target, and removing it would leave that publication's app
  // without a record.
  if (reservation_may_be_in_flight(row)) return false;
  // Whole seconds cut toward zero; a time in the future gives a negative age.
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(db::Timestamp::now().to_sys() -
                                                                    row.created_at.to_sys());
  // A row 59.9 seconds old counts as 59 and stays, one of exactly 60 seconds goes on to the
  // delete. A negative age is below the limit too, so a clock set back never makes a row stale.
  if (age.count() < kStaleRecordMinAgeSeconds) return false;
  auto conn = state.global_pool.get();
  if (!conn) return std::unexpected(conn.error());
  // The key is the app id, not the artifact id: if the artifact has meanwhile been given a record
  // with another app id, that one is untouched.
  auto deleted = delete_artifact_deployment_by_app_id(conn->get(), row.app_id);
  // The statement error is rewrapped because this function returns pool errors and statement
  // errors through the one DbError type.
  if (!deleted) return std::unexpected(db::DbError::connection(deleted.error().display()));
  log::info(kLogTarget, "[Artifact Deploy] Removed stale artifact deployment {} (artifact {})",
            row.app_id, artifact_id);
  return true;
}

http_server::Response get_artifact_deployment(http_server::Request& request,
                                              const ServerStatePtr& state) {
  const std::string artifact_id(request.param("artifact_id"));
  std::optional<ArtifactDeployment> row;
  {
    // The block ends the connection's use before the reply is built; `row` is declared outside it
    // to outlive the connection.
    auto conn = state->global_pool.get();
    if (!conn) return db_error_response(conn.error());
    auto loaded = load_artifact_deployment(conn->get(), artifact_id);
    if (!loaded) return statement_error_response(loaded.error());
    row = std::move(*loaded);
  }
  if (!row) return http_server::Response::empty(204);
  return http_server::Response::json(200, deployment_record_json(*row));
}

http_server::Response list_project_artifact_deployments(http_server::Request& request,
                                                        const ServerStatePtr& state) {
  const std::string project_id(request.param("project_id"));
  auto conn = state->global_pool.get();
  if (!conn) return db_error_response(conn.error());
  // Counting first tells an unknown project, answered with 404, from one without artifacts,
  // answered with 200.
  auto count = db::count_research_project(conn->get(), project_id);
  if (!count) return statement_error_response(count.error());
  if (*count <= 0) return json_error_response(404, "Project not found");
  auto ids = load_project_artifact_ids(conn->get(), project_id);
  if (!ids) return statement_error_response(ids.error());
  // An empty id list is fine here: the query then matches no row and the reply carries an empty
  // array.
  auto rows = list_artifact_deployments_for_artifacts(conn->get(), *ids);
  if (!rows) return statement_error_response(rows.error());
  auto items = nlohmann::ordered_json::array();
  for (const auto& row : *rows) items.push_back(deployment_list_item_json(row));
  nlohmann::ordered_json body;
  body["deployments"] = std::move(items);
  return http_server::Response::json(200, body);
}

}  // namespace kestrin::handlers::artifact_deployments
