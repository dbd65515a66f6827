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
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "classic_migration/services.hpp"
#include "common/task.hpp"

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

class ClassicMigrationState {
 public:
  ClassicMigrationState() = default;
  // Shuts down.
  ~ClassicMigrationState();
  ClassicMigrationState(const ClassicMigrationState&) = delete;
  ClassicMigrationState& operator=(const ClassicMigrationState&) = delete;

  // For each id in order: left alone while its deletion is under way or it is queued or
  // running, else queued behind the others with `runner`. Starts the worker when something is
  // queued and none runs.
  std::vector<QueueOutcome> queue_classic_migrations(const std::vector<std::string>& ids,
                                                     const ClassicMigrationRunner& runner);

  std::optional<ClassicMigrationEntry> entry(std::string_view id) const;
  std::map<std::string, ClassicMigrationEntry> statuses() const;
  bool worker_running() const;

  // Marks the project as being deleted; refused while it is queued or running.
  enum class DeleteStart { Proceed, BeingMigrated, AlreadyDeleting };
  DeleteStart begin_classic_delete(std::string_view id);
  void finish_classic_delete(std::string_view id, bool deleted);

  // Stops the running migration, waits for the worker and refuses new work.
  void shutdown();

 private:
  struct Item {
    std::string id;
    ClassicMigrationRunner runner;
  };
  void run_classic_project_migration(std::stop_token st);

  mutable std::mutex mu_;
  std::deque<Item> queue_;                                 // guarded by mu_
  std::map<std::string, ClassicMigrationEntry> statuses_;  // guarded by mu_
  std::set<std::string> deleting_projects_;                // guarded by mu_
  bool worker_running_ = false;                            // guarded by mu_
  bool shut_down_ = false;                                 // guarded by mu_
  // Declared last: stopped and joined before the state it uses goes away.
  Task<void> worker_;  // guarded by mu_
};

// "queued", "already_queued", "already_running", "deleting".
std::string_view queue_outcome_text(QueueOutcome outcome);

}  // namespace kestrin::handlers::classic_migration_state
