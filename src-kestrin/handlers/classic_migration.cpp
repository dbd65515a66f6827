/*
 * Queues migrations on request and reports their state from two sources: the registry of the
 * running backend and the marker files under the app data folder. Queuing reads the markers first,
 * passes on only the unfinished projects and then merges both answers back into the order of the
 * request. The status routes change nothing and pass on no registry entry when there is no
 * registry, whereas queuing without one is an error.
 */
#include "handlers/classic_migration.hpp"

#include <nlohmann/json.hpp>

#include "classic_migration/utils.hpp"
#include "common/app_data.hpp"
#include "db/error.hpp"
#include "handlers/classic_migration_state.hpp"
#include "handlers/classic_migration_status.hpp"
#include "handlers/runtime.hpp"

namespace kestrin::handlers::classic_migration {
namespace {

namespace cms = classic_migration_state;

std::filesystem::path data_path() { return app_data_path(); }

}  // namespace

void MigrateClassicProjectsRequest::read(RecordFields& f) {
  f.required("project_ids", project_ids);
}

Response migrate_classic_projects(Request& request, const ServerStatePtr& state) {
  auto body = json_body<MigrateClassicProjectsRequest>(request);
  if (!body) return std::move(body.error());
  auto rt = runtime();
  if (!rt || !rt->classic_migrations) return Response::error(500, "the backend is not running");
  const auto app_data = data_path();
  // Runs parallel to project_ids, while candidates is the shorter list the registry sees; the
  // flags are what later match its outcomes to the request.
  std::vector<bool> migrated(body->project_ids.size(), false);
  std::vector<std::string> candidates;
  for (size_t i = 0; i < body->project_ids.size(); ++i) {
    auto marker =
        ::kestrin::classic_migration::read_migration_marker(app_data, body->project_ids[i]);
    migrated[i] = marker && marker->completed;
    if (!migrated[i]) candidates.push_back(body->project_ids[i]);
  }
  // Gives one outcome per candidate, in order. An id sent twice is not filtered here: the second
  // one finds the first in the registry and comes back as "already_queued".
  auto outcomes = rt->classic_migrations->queue_classic_migrations(
      candidates, cms::classic_migration_runner(app_data, state));
  nlohmann::ordered_json results = nlohmann::ordered_json::array();
  // Moves on only for ids that were sent to the registry. For A, B, C with B migrated, the
  // candidates are A and C: A takes outcome 0, B takes none and C takes outcome 1.
  size_t next = 0;
  for (size_t i = 0; i < body->project_ids.size(); ++i) {
    const std::string_view status = migrated[i] ? std::string_view("already_migrated")
                                                : cms::queue_outcome_text(outcomes[next++]);
    results.push_back({{"project_id", body->project_ids[i]}, {"status", status}});
  }
  return Response::json(200, nlohmann::ordered_json{{"results", std::move(results)}});
}

Response list_classic_migration_statuses(Request&, const ServerStatePtr& state) {
  auto conn = state->global_pool.get();
  if (!conn) return Response::error(500, conn.error().display());
  auto ids = cms::load_classic_project_ids(conn->get());
  if (!ids) return Response::error(500, db::DbError::connection(ids.error().display()).display());
  auto rt = runtime();
  // One copy of the whole table serves every project below, so the registry's lock is not held
  // while the markers are read.
  const auto entries = rt && rt->classic_migrations
                           ? rt->classic_migrations->statuses()
                           : std::map<std::string, cms::ClassicMigrationEntry>{};
  const auto app_data = data_path();
  nlohmann::ordered_json statuses = nlohmann::ordered_json::object();
  for (const std::string& id : *ids) {
    auto it = entries.find(id);
    auto entry = it == entries.end() ? std::nullopt : std::optional(it->second);
    statuses[id] =
        cms::write_classic_migration_status(cms::classic_migration_status_of(app_data, id, entry));
  }
  return Response::json(200, nlohmann::ordered_json{{"statuses", std::move(statuses)}});
}

Response get_classic_migration_status(Request& request, const ServerStatePtr&) {
  const std::string id(request.param("project_id"));
  auto rt = runtime();
  // The id is not looked up in the project table, so this route needs no database connection.
  auto entry = rt && rt->classic_migrations ? rt->classic_migrations->entry(id) : std::nullopt;
  return Response::json(200, cms::write_classic_migration_status(
                                 cms::classic_migration_status_of(data_path(), id, entry)));
}

}  // namespace kestrin::handlers::classic_migration
