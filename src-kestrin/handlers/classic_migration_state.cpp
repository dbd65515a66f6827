/*
 * Runs classic migrations one at a time on a background worker and keeps each project's state in a
 * table guarded by one mutex. Queuing records an entry and starts the worker if none is running;
 * the worker takes items from the front, runs each in a task of its own, records the outcome, and
 * leaves when the queue is empty or a stop is asked. Deletes are registered under the same lock,
 * which keeps a project from being deleted while it is queued or running. The free functions build
 * the runner that does the work and record its failures on disk.
 */
#include "handlers/classic_migration_state.hpp"

#include <chrono>

#include "classic_migration/migrate.hpp"
#include "classic_migration/utils.hpp"
#include "common/logging.hpp"
#include "handlers/artifact_deployments/records.hpp"
#include "handlers/research_projects/delete.hpp"
#include "handlers/runtime.hpp"

namespace kestrin::handlers::classic_migration_state {
namespace {

constexpr std::string_view kClassicMigrationStateTarget =
    "kestrin::handlers::classic_migration_state";
// How often the worker looks at its stop while it awaits a migration.
constexpr auto kStopCheck = std::chrono::milliseconds(50);

}  // namespace

// The worker's task captures this, so it must be joined before the members are destroyed.
ClassicMigrationState::~ClassicMigrationState() { shutdown(); }

std::vector<QueueOutcome> ClassicMigrationState::queue_classic_migrations(
    const std::vector<std::string>& ids, const ClassicMigrationRunner& runner) {
  std::vector<QueueOutcome> out;
  out.reserve(ids.size());
  // Held for the whole batch, so ids of two callers do not interleave in the queue. Each id yields
  // exactly one outcome at its own position, which the migrate route relies on.
  std::lock_guard lock(mu_);
  ClassicMigrationMembers& m = members_;
  for (const std::string& id : ids) {
    if (m.deleting_projects.contains(id)) {
      out.push_back(QueueOutcome::Deleting);
      continue;
    }
    // Only Queued and Running block a new request; a Migrated or Failed entry falls through and is
    // replaced, so the project can run again.
    if (auto it = m.statuses.find(id); it != m.statuses.end()) {
      if (it->second.kind == ClassicMigrationEntry::Kind::Queued) {
        out.push_back(QueueOutcome::AlreadyQueued);
        continue;
      }
      if (it->second.kind == ClassicMigrationEntry::Kind::Running) {
        out.push_back(QueueOutcome::AlreadyRunning);
        continue;
      }
    }
    // The default entry has to read as Queued, or a repeated id would enter the queue twice.
    m.statuses[id] = ClassicMigrationEntry{};
    m.queue.push_back(ClassicMigrationQueueItem{id, runner});
    out.push_back(QueueOutcome::Queued);
  }
  // The flag is tested, not the task: the worker clears it under this lock in the same step in
  // which it decides to leave, so a new item is either seen by the old worker or gets a new one.
  // After shutdown no worker is started.
  if (!m.queue.empty() && !m.worker_running && !shut_down_) {
    m.worker_running = true;
    // The worker this replaces has cleared its flag already and only returns.
    worker_ = spawn("classic migration worker",
                    [this](std::stop_token st) { run_classic_project_migration(st); });
  }
  return out;
}

// Returns a copy, which stays valid after the lock is released and does not follow later changes.
std::optional<ClassicMigrationEntry> ClassicMigrationState::entry(std::string_view project_id) {
  return locked([&](ClassicMigrationMembers& m) -> std::optional<ClassicMigrationEntry> {
    auto it = m.statuses.find(std::string(project_id));
    if (it == m.statuses.end()) return std::nullopt;
    return it->second;
  });
}

std::map<std::string, ClassicMigrationEntry> ClassicMigrationState::statuses() {
  return locked([](ClassicMigrationMembers& m) { return m.statuses; });
}

bool ClassicMigrationState::worker_running() {
  return locked([](ClassicMigrationMembers& m) { return m.worker_running; });
}

ClassicMigrationState::DeleteStart ClassicMigrationState::begin_classic_delete(
    std::string_view project_id) {
  // The check and the insert share one locked step, so no migration can be queued between them. Of
  // two deletes for the same id, the first insert succeeds and gives Proceed; the second finds the
  // id present and gives AlreadyDeleting.
  return locked([&](ClassicMigrationMembers& m) {
    std::string id(project_id);
    if (auto it = m.statuses.find(id); it != m.statuses.end()) {
      auto kind = it->second.kind;
      if (kind == ClassicMigrationEntry::Kind::Queued ||
          kind == ClassicMigrationEntry::Kind::Running) {
        return DeleteStart::BeingMigrated;
      }
    }
    return m.deleting_projects.insert(id).second ? DeleteStart::Proceed
                                                 : DeleteStart::AlreadyDeleting;
  });
}

// Has to follow every Proceed, also when the delete failed: until the id is erased here, queuing
// answers Deleting for it. After a failed delete the project's last migration status is kept.
void ClassicMigrationState::finish_classic_delete(std::string_view project_id, bool deleted) {
  locked([&](ClassicMigrationMembers& m) {
    std::string id(project_id);
    m.deleting_projects.erase(id);
    if (deleted) m.statuses.erase(id);
  });
}

void ClassicMigrationState::shutdown() {
  Task<void> worker;
  {
    std::lock_guard lock(mu_);
    // Set in the same locked step that takes the task, so no queue call can start another worker
    // that this shutdown would miss.
    shut_down_ = true;
    worker = std::move(worker_);
  }
  // Stopped and joined outside the lock, which the worker takes to record its last outcome.
  worker.stop();
  (void)worker.await();
}

void ClassicMigrationState::run_classic_project_migration(std::stop_token st) {
  while (true) {
    ClassicMigrationQueueItem item;
    {
      std::lock_guard lock(mu_);
      // On a stop the remaining items stay in the queue and are not run.
      if (members_.queue.empty() || st.stop_requested()) {
        members_.worker_running = false;
        return;
      }
      // Taking the item and marking it Running happen under one lock; otherwise a delete could
      // slip in while the project is in neither state.
      item = std::move(members_.queue.front());
      members_.queue.pop_front();
      members_.statuses[item.project_id] =
          ClassicMigrationEntry{ClassicMigrationEntry::Kind::Running, "", ""};
    }
    log::info(kClassicMigrationStateTarget, "[classic_migration] starting migration for project {}",
              item.project_id);
    // As a task of its own, a migration that aborts comes back as an error from await and does not
    // end the worker. The lambda copies the runner and the id, so it does not depend on item.
    Task<std::expected<std::string, std::string>> migration =
        spawn("classic migration " + item.project_id,
              [runner = item.runner, id = item.project_id](std::stop_token mst) {
                return (*runner)(id, mst);
              });
    // Waits in steps of 50 ms and passes the worker's stop on to the migration's own token. The
    // loop still runs until the migration has ended, so shutdown lasts as long as the migration
    // takes to react.
    while (!migration.join_for(kStopCheck)) {
      if (st.stop_requested()) migration.stop();
    }
    auto ended = migration.await();
    // Two results are folded into one: the outer says whether the task finished, the inner whether
    // the migration succeeded.
    std::expected<std::string, std::string> outcome =
        ended ? std::move(*ended)
              : std::unexpected("migration task aborted: " + ended.error().message);
    // A run cut short by a stop is also entered as Failed, but only in this table; its marker on
    // disk records no failure.
    ClassicMigrationEntry next;
    if (outcome) {
      next = {ClassicMigrationEntry::Kind::Migrated, *outcome, ""};
    } else {
      next = {ClassicMigrationEntry::Kind::Failed, "", outcome.error()};
    }
    {
      std::lock_guard lock(mu_);
      members_.statuses[item.project_id] = std::move(next);
    }
    // Logged once the project is free again, so that whoever reads the line may queue it anew.
    if (outcome) {
      log::info(kClassicMigrationStateTarget,
                "[classic_migration] migration succeeded for project {} -> {}", item.project_id,
                *outcome);
    } else {
      log::error(kClassicMigrationStateTarget,
                 "[classic_migration] migration failed for project {}: {}", item.project_id,
                 outcome.error());
    }
  }
}

std::string_view queue_outcome_text(QueueOutcome outcome) {
  switch (outcome) {
    case QueueOutcome::Queued:
      return "queued";
    case QueueOutcome::AlreadyQueued:
      return "already_queued";
    case QueueOutcome::AlreadyRunning:
      return "already_running";
    case QueueOutcome::Deleting:
      return "deleting";
  }
  // Reached only for a value outside the enumerators, as each of the four cases returns.
  return "queued";
}

std::expected<std::string, std::string> start_classic_migration(
    const kestrin::classic_migration::MigrationServices& services,
    std::string_view classic_project_id, std::stop_token stop) {
  using Kind = kestrin::classic_migration::MigrateClassicError::Kind;
  auto migrated =
      kestrin::classic_migration::migrate_classic(services, classic_project_id, false, stop);
  if (migrated) return migrated->research_project_id;
  const std::string message = migrated.error().display();
  // A run cut short by a stop is not a failure: its in-progress marker stays, so that the next
  // start migrates the project again.
  if (migrated.error().kind != Kind::AlreadyMigrated && migrated.error().kind != Kind::Stopped) {
    // Read after the run has failed, so the research project id and renamed files noted so far are
    // carried into the failure record instead of being replaced by empty values.
    auto earlier = kestrin::classic_migration::read_migration_marker(services.app_data_path,
                                                                     classic_project_id);
    kestrin::classic_migration::MigrationMarker record{
        earlier ? earlier->research_project_id : "", false, message,
        earlier ? earlier->renamed_files : std::map<std::string, std::string>{}};
    // A marker that cannot be written is only logged; the caller still gets the migration's own
    // message.
    if (auto w = kestrin::classic_migration::store_migration_marker(services.app_data_path,
                                                                    classic_project_id, record);
        !w) {
      log::error(kClassicMigrationStateTarget,
                 "[classic_migration] failed to record failure for {}: {}", classic_project_id,
                 w.error().message());
    }
  }
  return std::unexpected(message);
}

kestrin::classic_migration::MigrationServices running_migration_services(
    const std::filesystem::path& app_data, const ServerState& state) {
  auto rt = runtime();
  // Without a running backend the services get a fresh child registry, a gate of 1 and no
  // credentials; the two callbacks are filled in below.
  kestrin::classic_migration::MigrationServices services{
      .global_pool = state.global_pool,
      .project_pools = state.project_pools,
      .app_data_path = app_data,
      .children = rt ? rt->children : std::make_shared<platform::ChildRegistry>(),
      .python_runs = rt ? rt->python_runs : std::make_shared<CountingGate>(1),
      .credentials = rt ? rt->credentials : nullptr,
      .delete_research_project = nullptr,
      .insert_deployment = nullptr,
      .settings = {}};
  // Holds the state by reference, so the services must not outlive it; the runner ensures this by
  // owning the state pointer during the call. The path is copied.
  services.delete_research_project =
      [&state, app_data](std::string_view id) -> std::expected<void, std::string> {
    auto deleted = research_projects::delete_research_project_data(
        state, app_data, id, research_projects::running_deletion_services());
    if (!deleted) return std::unexpected(deleted.error().message);
    return {};
  };
  // Works on the connection it is given, so the insert belongs to whatever transaction the
  // migration has open there.
  services.insert_deployment = [](db::Connection& conn,
                                  const kestrin::classic_migration::CarriedDeployment& d)
      -> std::expected<void, std::string> {
    namespace deployments = artifact_deployments;
    auto inserted = deployments::insert_artifact_deployment(
        conn, deployments::new_artifact_deployment(d.artifact_id, d.app_id, d.platform, d.host,
                                                   d.slug, d.version_number));
    if (!inserted) return std::unexpected(inserted.error().display());
    return {};
  };
  return services;
}

ClassicMigrationRunner classic_migration_runner(std::filesystem::path app_data,
                                                ServerStatePtr state) {
  // The function owns the path and the state pointer, so it can wait in the queue after the
  // request that made it has ended. One shared, constant function serves all items of a batch.
  return std::make_shared<const std::function<std::expected<std::string, std::string>(
      std::string_view, std::stop_token)>>(
      [app_data = std::move(app_data), state = std::move(state)](std::string_view id,
                                                                 std::stop_token stop) {
        // The services are built anew for each migration, so they reflect the backend at the time
        // it runs, not when it was queued.
        return start_classic_migration(running_migration_services(app_data, *state), id, stop);
      });
}

db::SqlResult<std::vector<std::string>> load_classic_project_ids(db::Connection& conn) {
  // The query asks for no order, so callers must not rely on the sequence of the ids.
  auto st = db::prepare(conn, db::Query{"SELECT project.id FROM project", {}});
  if (!st) return std::unexpected(st.error());
  return db::collect_rows<std::string>(
      *st, [](const db::Statement& s) -> db::SqlResult<std::string> { return s.text_col("id"); });
}

}  // namespace kestrin::handlers::classic_migration_state
