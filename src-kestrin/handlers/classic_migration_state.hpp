// The one registry of classic migrations in the backend: the first-in first-out queue of
// projects waiting to be migrated, the latest state of every project queued since the start
// (queued, running, migrated with its research project, failed with its message), the projects
// whose deletion is under way, and the single worker that drains the queue. The automatic
// migration at start and the migrate route both queue through queue_classic_migrations; whoever
// queues while no worker runs starts one, so at most one migration runs at a time, strictly in
// queue order. Each migration runs as a task of its own that the worker awaits: a migration that
// throws is that project's failure ("migration task aborted: {}") and the worker goes on.
//
// The registry's lock is held for in-memory work only, never while a migration runs or a marker
// is read. The backend owns the registry and shuts it down when it stops: the running migration
// is asked to stop and the worker ends without starting another.
//
// Log target kestrin::handlers::classic_migration_state; every line begins "[classic_migration]".
// Thread-safety: safe from any thread.
#pragma once

#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "classic_migration/services.hpp"
#include "common/task.hpp"
#include "db/query.hpp"
#include "handlers/server_state.hpp"

namespace kestrin::handlers::classic_migration_state {

struct ClassicMigrationEntry {
  enum class Kind { Queued, Running, Migrated, Failed };
  Kind kind = Kind::Queued;
  std::string research_project_id;  // Migrated
  std::string error;                // Failed
  bool operator==(const ClassicMigrationEntry&) const = default;
};

// Runs one classic project's migration to its end: the new research project's id, or the
// message of its failure. Shared by every entry one queuing call adds.
using ClassicMigrationRunner =
    std::shared_ptr<const std::function<std::expected<std::string, std::string>(
        std::string_view classic_project_id, std::stop_token stop)>>;

// What queuing one project did.
enum class QueueOutcome { Queued, AlreadyQueued, AlreadyRunning, Deleting };

struct ClassicMigrationQueueItem {
  std::string project_id;
  ClassicMigrationRunner runner;
};

// Everything the registry holds; reached only under its lock (ClassicMigrationState::locked).
struct ClassicMigrationMembers {
  std::deque<ClassicMigrationQueueItem> queue;
  std::map<std::string, ClassicMigrationEntry> statuses;
  std::unordered_set<std::string> deleting_projects;
  bool worker_running = false;
};

class ClassicMigrationState {
 public:
  ClassicMigrationState() = default;
  // Shuts down.
  ~ClassicMigrationState();
  ClassicMigrationState(const ClassicMigrationState&) = delete;
  ClassicMigrationState& operator=(const ClassicMigrationState&) = delete;

  // Runs `fn` with the members under the lock and returns what it returns. `fn` does in-memory
  // work only and never calls back into the registry.
  template <class F>
  auto locked(F&& fn) {
    std::lock_guard lock(mu_);
    return std::forward<F>(fn)(members_);
  }

  // For each id in order: left alone while its deletion is under way or it is queued or
  // running, else queued behind the others with `runner`. Starts the worker when something is
  // queued and none runs.
  std::vector<QueueOutcome> queue_classic_migrations(const std::vector<std::string>& ids,
                                                     const ClassicMigrationRunner& runner);

  // Copies taken under the lock.
  std::optional<ClassicMigrationEntry> entry(std::string_view project_id);
  std::map<std::string, ClassicMigrationEntry> statuses();
  bool worker_running();

  // Refuses while the project's migration is queued or running, or another deletion of it is
  // under way; otherwise marks the project as being deleted.
  enum class DeleteStart { Proceed, BeingMigrated, AlreadyDeleting };
  DeleteStart begin_classic_delete(std::string_view project_id);
  // Clears the mark; a successful deletion also forgets the project's entry.
  void finish_classic_delete(std::string_view project_id, bool deleted);

  // Stops the running migration, waits for the worker and refuses new work.
  void shutdown();

 private:
  void run_classic_project_migration(std::stop_token st);

  std::mutex mu_;
  ClassicMigrationMembers members_;  // guarded by mu_
  bool shut_down_ = false;           // guarded by mu_
  // Declared last: stopped and joined before the state it uses goes away.
  Task<void> worker_;  // guarded by mu_
};

// "queued", "already_queued", "already_running", "deleting".
std::string_view queue_outcome_text(QueueOutcome outcome);

// Runs the migration of one classic project with dry run off: the research project's id, or the
// failure's message ("classic project already migrated", "classic project not found", or the
// engine's own). A failure other than an already migrated project is recorded in the project's
// marker, keeping the research project id an earlier marker named.
std::expected<std::string, std::string> start_classic_migration(
    const ::kestrin::classic_migration::MigrationServices& services,
    std::string_view classic_project_id, std::stop_token stop);

// The migration services of the running backend, built when a migration starts.
::kestrin::classic_migration::MigrationServices running_migration_services(
    const std::filesystem::path& app_data, const ServerState& state);

// The runner that every project one queuing call adds shares: start_classic_migration with the
// running backend's services.
ClassicMigrationRunner classic_migration_runner(std::filesystem::path app_data,
                                                ServerStatePtr state);

// The ids of every classic project, in the database's order.
db::SqlResult<std::vector<std::string>> load_classic_project_ids(db::Connection& conn);

}  // namespace kestrin::handlers::classic_migration_state
