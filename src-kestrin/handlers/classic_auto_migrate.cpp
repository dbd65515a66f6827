/*
 * Picks the classic projects to migrate at start-up and hands them to the registry in a single
 * call. The ids come from the global database, are filtered by the marker each project has on
 * disk, and go on in the order they were listed.
 */
#include "handlers/classic_auto_migrate.hpp"

#include <string>
#include <vector>

#include "classic_migration/utils.hpp"
#include "common/logging.hpp"
#include "telemetry/telemetry.hpp"

namespace kestrin::handlers::classic_auto_migrate {
namespace {

constexpr std::string_view kClassicAutoMigrateTarget = "kestrin::handlers::classic_auto_migrate";

}  // namespace

size_t auto_migrate_classic_projects(
    const std::filesystem::path& app_data, const ServerStatePtr& state,
    classic_migration_state::ClassicMigrationState& registry,
    const classic_migration_state::ClassicMigrationRunner& runner) {
  telemetry::ScopedSpan span("classic.auto_migrate", std::string(kClassicAutoMigrateTarget));
  std::vector<std::string> ids;
  {
    // The inner block returns the connection to the pool before the marker files are read and the
    // registry is locked.
    auto conn = state->global_pool.get();
    if (!conn) {
      log::error(kClassicAutoMigrateTarget,
                 "[classic_migration] failed to list classic projects for "
                 "auto-migration: {}",
                 conn.error().display());
      return 0;
    }
    auto listed = classic_migration_state::load_classic_project_ids(conn->get());
    if (!listed) {
      log::error(kClassicAutoMigrateTarget,
                 "[classic_migration] failed to list classic projects for "
                 "auto-migration: {}",
                 listed.error().display());
      return 0;
    }
    ids = std::move(*listed);
  }
  std::vector<std::string> selected;
  for (const std::string& id : ids) {
    auto marker = kestrin::classic_migration::read_migration_marker(app_data, id);
    // A recorded failure is not retried at every start; a migrate request can still queue such a
    // project, since that route skips only completed ones.
    if (marker && (marker->completed || marker->failure)) continue;
    selected.push_back(id);
  }
  size_t queued = 0;
  for (auto outcome : registry.queue_classic_migrations(selected, runner)) {
    // Counts only new entries: of 5 listed projects, with 2 filtered out and 1 already queued, the
    // result is 2.
    queued += outcome == classic_migration_state::QueueOutcome::Queued ? 1 : 0;
  }
  log::info(kClassicAutoMigrateTarget,
            "[classic_migration] auto-migration queued {} of {} classic projects", queued,
            ids.size());
  return queued;
}

}  // namespace kestrin::handlers::classic_auto_migrate
