// The process-wide state of the app previews, kept per project: what each preview process is
// doing (PreviewStatus, the current state) and what it should be doing (PreviewDesiredState, the
// wish). Callers only store wishes; when no reconciler works on the project, set_desired_state
// starts one, which runs the start or the stop of the preview until the status matches the wish
// and then ends. At most one reconciler works on a project at a time.
//
// A wish stored while a reconciler is about to end is never lost: the reconciler ends only after
// seeing, under the entry's lock, that status and wish are still the pair it decided to end on.
// However a reconciler ends (its stop, an exception) the project's `reconciling` flag is cleared,
// so a later wish starts a new one. Every wait of a reconciler ends when it is asked to stop.
//
// A preview whose process has ended on its own is stopped from the next look at its status on
// (a status read, the list of running previews, a reconciler's pass): it is stopped as a process
// found already dead is (its record and module file go), so no answer hands out the address of
// a process that is gone, and a wish Running or Restarting starts a new one.
//
// Lock order: the registry's lock before an entry's lock, never the reverse; no lock is held
// across a start, a stop or a pause.
//
// The backend owns the one registry of the process. Thread-safety: safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/task.hpp"
#include "previews/preview_process/preview_process.hpp"

namespace kestrin::previews::preview_state {

struct PreviewStatus {
  enum class Kind { Stopped, Starting, Running, Stopping };
  Kind kind = Kind::Stopped;
  uint16_t port = 0;  // Running only

  static PreviewStatus stopped() { return {}; }
  static PreviewStatus starting() { return {Kind::Starting, 0}; }
  static PreviewStatus running(uint16_t port) { return {Kind::Running, port}; }
  static PreviewStatus stopping() { return {Kind::Stopping, 0}; }
  bool operator==(const PreviewStatus&) const = default;
};

enum class PreviewDesiredState { Stopped, Running, Restarting };

// "Stopped", "Starting", "Running { port: N }", "Stopping".
std::string to_text(const PreviewStatus& status);
std::string_view to_text(PreviewDesiredState desired);

struct PreviewStateEntry {
  std::mutex mu;
  // For the next start of the preview process; replaced whole.
  std::map<std::string, std::string> env_vars;  // guarded by mu
  PreviewStatus current;                        // guarded by mu
  // True from the moment a reconciler is decided on until it has ended.
  bool reconciling = false;                                    // guarded by mu
  PreviewDesiredState desired = PreviewDesiredState::Stopped;  // guarded by mu
  // `current` is Stopped because the process ended on its own, not by a stop: a restart then
  // starts it again, as a restart of the process would have. Cleared by a start, a stop and a
  // wish Stopped.
  bool ended_on_its_own = false;  // guarded by mu
  // Counts the starts that failed, with the last one's error ("Failed to start preview: ..."),
  // so that a waiter learns of a failure at once instead of waiting out its limit.
  uint64_t failed_starts = 0;    // guarded by mu
  std::string last_start_error;  // guarded by mu
  // Counts the starts that succeeded, with the last one's port, so that a waiter whose process
  // ended before it first looked still learns that it was started, and on which port.
  uint64_t started = 0;            // guarded by mu
  uint16_t last_started_port = 0;  // guarded by mu
};

class PreviewStateRegistry {
 public:
  explicit PreviewStateRegistry(std::shared_ptr<preview_process::PreviewProcesses> processes);
  // Stops the reconcilers and ends every preview, however long that takes.
  ~PreviewStateRegistry();
  PreviewStateRegistry(const PreviewStateRegistry&) = delete;
  PreviewStateRegistry& operator=(const PreviewStateRegistry&) = delete;

  preview_process::PreviewProcesses& processes() { return *processes_; }
  // Where the reconcilers run.
  TaskGroup& reconcilers() { return reconcilers_; }

  // The project's entry, created on first use; entries are never removed.
  std::shared_ptr<PreviewStateEntry> preview_state_entry(const std::string& project_id);
  PreviewStatus get_preview_state(const std::string& project_id);
  // Replaces the variables of the project's next start. Variables a request may not set
  // (check_preview_env_vars) are refused and nothing is stored.
  std::expected<void, std::string> set_preview_env_vars(const std::string& project_id,
                                                        std::map<std::string, std::string> vars);
  // Stores the wish and makes sure a reconciler works on the project; never waits for the process.
  void set_desired_state(const std::string& project_id, PreviewDesiredState desired);
  // Every project's status, for the list of running previews.
  std::vector<std::pair<std::string, PreviewStatus>> statuses();

  // Wishes the project's preview stopped and waits, at most the settings' project stop limit,
  // until its reconciler has ended it; a project that never had a preview is left alone. False
  // when the preview was still not stopped (a later wish, the limit, `st`).
  bool stop_project_preview(std::string_view project_id, std::stop_token st = {});

  // Stops every reconciler and waits at most `limit`, then ends every preview this backend
  // started; the names of the reconcilers still running.
  std::vector<std::string> stop(std::chrono::steady_clock::duration limit);

 private:
  std::shared_ptr<PreviewStateEntry> find_entry(const std::string& project_id);
  void run_preview_reconciler(const std::string& project_id, std::stop_token st);
  // Clears `reconciling` when the entry still holds the pair the reconciler ends on.
  bool finish_if_unchanged(const std::string& project_id, const PreviewStatus& current,
                           PreviewDesiredState desired);
  void clear_reconciling(const std::string& project_id);
  // Stops a Running entry whose process is gone. REQUIRES: entry.mu held.
  void settle_ended_locked(const std::string& project_id, PreviewStateEntry& entry);
  std::expected<void, std::string> reconcile_start(const std::string& project_id,
                                                   PreviewStateEntry& entry, std::stop_token st);
  // The start that ends a restart: on success a wish still Restarting becomes Running.
  void restart_start(const std::string& project_id, PreviewStateEntry& entry, std::stop_token st);
  std::expected<void, std::string> reconcile_stop(const std::string& project_id,
                                                  PreviewStateEntry& entry);

  const std::shared_ptr<preview_process::PreviewProcesses> processes_;
  std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<PreviewStateEntry>> entries_;  // guarded by mu_
  // Declared last: its tasks are joined before the state they use goes away.
  TaskGroup reconcilers_{"preview reconciler"};
};

}  // namespace kestrin::previews::preview_state
