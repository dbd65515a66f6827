/*
 * Keeps a status and a wish for each project and runs the background loop that brings the two
 * together. set_desired_state stores a wish and spawns a task if none is working on that project;
 * the task takes a snapshot of status and wish, does one start or stop, and looks again. Status
 * reads go through settle_ended_locked first, so a process that died is noticed when somebody
 * looks, not by a watcher. The `reconciling` flag, changed under the entry's lock, decides who may
 * spawn and when the loop may leave. On shutdown the reconcilers are stopped before the processes.
 */
#include "previews/preview_state/preview_state.hpp"

#include <fmt/format.h>

#include "common/logging.hpp"
#include "common/stop.hpp"
#include "previews/start_preview/start_preview.hpp"
#include "previews/stop_preview/stop_preview.hpp"

namespace kestrin::previews::preview_state {

namespace {

constexpr std::string_view kPreviewStateTarget = "kestrin::handlers::preview_state";

using Kind = PreviewStatus::Kind;
using Desired = PreviewDesiredState;

// Runs its function when the scope ends, unless dismissed.
template <class F>
class ScopeGuard {
 public:
  explicit ScopeGuard(F f) : f_(std::move(f)) {}
  // Runs on an early return and on an exception alike. The destructor is noexcept, so a function
  // that throws here would terminate the program.
  ~ScopeGuard() {
    if (armed_) f_();
  }
  // A copy would carry its own armed flag and run the function a second time.
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;
  void dismiss() { armed_ = false; }

 private:
  F f_;
  bool armed_ = true;
};

}  // namespace

std::string to_text(const PreviewStatus& status) {
  switch (status.kind) {
    case Kind::Stopped:
      return "Stopped";
    case Kind::Starting:
      return "Starting";
    case Kind::Running:
      // Doubled braces are fmt's escape for literal ones: port 8051 gives "Running { port: 8051
      // }".
      return fmt::format("Running {{ port: {} }}", status.port);
    case Kind::Stopping:
      return "Stopping";
  }
  return "Stopped";
}

std::string_view to_text(PreviewDesiredState desired) {
  switch (desired) {
    case Desired::Stopped:
      return "Stopped";
    case Desired::Running:
      return "Running";
    case Desired::Restarting:
      return "Restarting";
  }
  return "Stopped";
}

PreviewStateRegistry::PreviewStateRegistry(
    std::shared_ptr<preview_process::PreviewProcesses> processes)
    : processes_(std::move(processes)) {}

// The reconciler tasks capture `this`, so they have to be finished before the members go; the 24
// hours are a bound that in practice means waiting for them.
PreviewStateRegistry::~PreviewStateRegistry() { (void)stop(std::chrono::hours(24)); }

std::shared_ptr<PreviewStateEntry> PreviewStateRegistry::preview_state_entry(
    const std::string& project_id) {
  // Exclusive, because operator[] may insert an empty slot. The shared_ptr is returned by copy, so
  // callers lock the entry after the registry's lock has been let go.
  std::unique_lock lock(mu_);
  auto& slot = entries_[project_id];
  if (!slot) slot = std::make_shared<PreviewStateEntry>();
  return slot;
}

// Unlike preview_state_entry this creates nothing: an unknown project gives null, and a shared
// lock is enough.
std::shared_ptr<PreviewStateEntry> PreviewStateRegistry::find_entry(const std::string& project_id) {
  std::shared_lock lock(mu_);
  auto it = entries_.find(project_id);
  return it == entries_.end() ? nullptr : it->second;
}

// A project not seen before gets an entry here and reads as Stopped. Settling under the same lock
// as the read means that the returned status already reflects a process found dead.
PreviewStatus PreviewStateRegistry::get_preview_state(const std::string& project_id) {
  auto entry = preview_state_entry(project_id);
  std::lock_guard lock(entry->mu);
  settle_ended_locked(project_id, *entry);
  return entry->current;
}

void PreviewStateRegistry::settle_ended_locked(const std::string& project_id,
                                               PreviewStateEntry& entry) {
  // Starting and Stopping are left alone: in those a reconciler is working on the process without
  // holding the entry's lock, and a clean-up here would run into it.
  if (entry.current.kind != Kind::Running) return;
  // The port is compared too, so a live process on another port than the recorded one does not
  // count as this preview. With current Running on 8051, both no process and a process on 8052
  // lead to the clean-up below.
  if (auto own = processes_->own_preview(project_id); own && own->port == entry.current.port) {
    return;
  }
  log::info(kPreviewStateTarget,
            "[preview_state] project {} — its preview process has ended, setting current=Stopped",
            project_id);
  // Under the entry's lock, so that no start or stop of the project runs meanwhile; for a
  // process that is gone the stop only clears its record and module file.
  if (auto stopped = stop_preview::stop_preview_internal(*processes_, project_id); !stopped) {
    log::info(kPreviewStateTarget,
              "[preview_state] project {} — clean-up of the ended preview had an error: {}",
              project_id, stopped.error());
  }
  // Reached even when the clean-up failed. The wish is left as it was: a reconciler that sees
  // Stopped with the wish Running starts a new process in the same pass, while after a mere status
  // read nothing starts until set_desired_state is called.
  entry.current = PreviewStatus::stopped();
  entry.ended_on_its_own = true;
}

std::expected<void, std::string> PreviewStateRegistry::set_preview_env_vars(
    const std::string& project_id, std::map<std::string, std::string> vars) {
  // Checked before the entry is looked up, so refused variables neither create an entry nor touch
  // the stored ones.
  if (auto checked = start_preview::check_preview_env_vars(vars); !checked) return checked;
  auto entry = preview_state_entry(project_id);
  std::lock_guard lock(entry->mu);
  entry->env_vars = std::move(vars);
  return {};
}

std::vector<std::pair<std::string, PreviewStatus>> PreviewStateRegistry::statuses() {
  std::vector<std::pair<std::string, std::shared_ptr<PreviewStateEntry>>> all;
  {
    // The entries are copied out and the registry's lock dropped before any entry is locked,
    // because settling can run a stop and would otherwise block callers that need to add an entry.
    std::shared_lock lock(mu_);
    all.assign(entries_.begin(), entries_.end());
  }
  std::vector<std::pair<std::string, PreviewStatus>> out;
  for (const auto& [id, entry] : all) {
    std::lock_guard lock(entry->mu);
    settle_ended_locked(id, *entry);
    out.emplace_back(id, entry->current);
  }
  return out;
}

void PreviewStateRegistry::set_desired_state(const std::string& project_id,
                                             PreviewDesiredState desired) {
  log::info(kPreviewStateTarget, "Setting desired state for project {} to {}", project_id,
            to_text(desired));
  auto entry = preview_state_entry(project_id);
  {
    std::lock_guard lock(entry->mu);
    const Desired old = std::exchange(entry->desired, desired);
    // Forgets that the process died by itself, so a Restarting wish that follows an explicit
    // Stopped does not bring the preview back.
    if (desired == Desired::Stopped) entry->ended_on_its_own = false;
    if (entry->reconciling) {
      log::info(kPreviewStateTarget,
                "[preview_state] set_desired_state: project {} already reconciling, updated "
                "desired {} -> {} (current={}), skipping spawn",
                project_id, to_text(old), to_text(desired), to_text(entry->current));
      return;
    }
    log::info(kPreviewStateTarget,
              "[preview_state] set_desired_state: project {} not reconciling, spawning reconciler "
              "(current={}, desired={})",
              project_id, to_text(entry->current), to_text(desired));
    // Set under the same lock that stored the wish and before the task exists, so of two
    // simultaneous callers one spawns and the other takes the branch above.
    entry->reconciling = true;
  }
  // Spawned with the entry's lock released: clear_reconciling, used below on failure, takes that
  // lock itself and would deadlock.
  auto spawned = reconcilers_.spawn(
      fmt::format("preview reconciler {}", project_id),
      [this, project_id](std::stop_token st) { run_preview_reconciler(project_id, st); });
  if (!spawned) {
    log::warn(kPreviewStateTarget, "[preview_state] set_desired_state: project {} — {}", project_id,
              spawned.error().display());
    // No task will clear the flag in this case, and left set it would make later calls skip the
    // spawn. The wish itself stays stored.
    clear_reconciling(project_id);
  }
}

bool PreviewStateRegistry::stop_project_preview(std::string_view project_id, std::stop_token st) {
  const std::string id(project_id);
  // Looked up without creating, so asking about an unknown project leaves no entry behind.
  auto entry = find_entry(id);
  if (!entry) return true;
  set_desired_state(id, Desired::Stopped);
  const auto& settings = processes_->settings();
  const auto deadline = std::chrono::steady_clock::now() + settings.project_stop_limit;
  while (true) {
    {
      std::lock_guard lock(entry->mu);
      // Stopped alone is not enough: a restart passes through Stopped between its stop and its
      // start, so the reconciler must have ended as well.
      if (!entry->reconciling && entry->current.kind == Kind::Stopped) return true;
    }
    // The state is checked before the deadline, so an already stopped preview succeeds even with a
    // limit of zero. With the defaults it is polled every 100 ms for up to 15 s.
    if (std::chrono::steady_clock::now() >= deadline || !sleep_for(st, settings.busy_poll)) {
      log::warn(kPreviewStateTarget,
                "[preview_state] the preview of project {} did not stop in time", id);
      return false;
    }
  }
}

void PreviewStateRegistry::clear_reconciling(const std::string& project_id) {
  // Held while the entry is locked, which keeps to the order registry first, then entry.
  std::shared_lock lock(mu_);
  auto it = entries_.find(project_id);
  if (it == entries_.end()) return;
  std::lock_guard entry_lock(it->second->mu);
  it->second->reconciling = false;
  // Only a reconciler's start or stop is under way in these; one cut short by an exception must
  // not leave the next reconciler waiting for it forever.
  auto kind = it->second->current.kind;
  if (kind == Kind::Starting || kind == Kind::Stopping)
    it->second->current = PreviewStatus::stopped();
}

bool PreviewStateRegistry::finish_if_unchanged(const std::string& project_id,
                                               const PreviewStatus& current,
                                               PreviewDesiredState desired) {
  std::shared_lock lock(mu_);
  auto it = entries_.find(project_id);
  if (it == entries_.end()) return true;
  std::lock_guard entry_lock(it->second->mu);
  // Comparison and clearing share one lock hold. If the loop saw Running on 8050 with the wish
  // Running and a Stopped wish came in since, its caller saw `reconciling` set and spawned
  // nothing; returning false here keeps the loop going to carry that wish out.
  if (it->second->current != current || it->second->desired != desired) return false;
  it->second->reconciling = false;
  return true;
}

std::vector<std::string> PreviewStateRegistry::stop(std::chrono::steady_clock::duration limit) {
  // Must come before stop_all: a reconciler still at work could start a new process after the
  // table had been emptied.
  auto overran = reconcilers_.stop_and_wait(limit);
  // A reconciler that overran may still start a process; it is ended with the backend's children.
  (void)processes_->stop_all();
  return overran;
}

void PreviewStateRegistry::run_preview_reconciler(const std::string& project_id,
                                                  std::stop_token st) {
  log::info(kPreviewStateTarget, "[preview_state] reconciler: starting for project {}", project_id);
  // However the loop ends, a later wish must be able to start a reconciler.
  ScopeGuard clear([&] {
    clear_reconciling(project_id);
    log::info(kPreviewStateTarget, "[preview_state] reconciler: project {} — done", project_id);
  });
  const auto& settings = processes_->settings();
  while (!st.stop_requested()) {
    auto entry = find_entry(project_id);
    if (!entry) {
      log::warn(kPreviewStateTarget,
                "[preview_state] reconciler: state entry gone for project {}, exiting", project_id);
      return;
    }
    PreviewStatus current;
    Desired desired{};
    bool ended = false;
    {
      std::lock_guard lock(entry->mu);
      // Settled before the snapshot, so a dead process shows up below as Stopped with `ended` true
      // instead of as Running.
      settle_ended_locked(project_id, *entry);
      current = entry->current;
      desired = entry->desired;
      ended = entry->ended_on_its_own;
    }
    log::info(kPreviewStateTarget,
              "[preview_state] reconciler: project {} loop tick — current={}, desired={}",
              project_id, to_text(current), to_text(desired));

    // Ends the task when the entry still holds this pair; otherwise the next pass acts on it.
    auto end_on = [&](const PreviewStatus& c, Desired d) {
      if (!finish_if_unchanged(project_id, c, d)) return false;
      // finish_if_unchanged has already cleared the flag. From then on a new wish may have spawned
      // another reconciler, and the guard would clear that one's flag and could reset its Starting
      // to Stopped.
      clear.dismiss();
      log::info(kPreviewStateTarget, "[preview_state] reconciler: project {} — done", project_id);
      return true;
    };

    switch (current.kind) {
      case Kind::Starting:
      case Kind::Stopping:
        // This loop's own starts and stops return before its next pass, so there is nothing to do
        // for a transitional status but look again later.
        if (!sleep_for(st, settings.busy_poll)) return;
        continue;
      case Kind::Stopped:
        if (desired == Desired::Stopped) {
          log::info(kPreviewStateTarget,
                    "[preview_state] reconciler: project {} — at desired state ({}), exiting",
                    project_id, to_text(desired));
          if (end_on(current, desired)) return;
          continue;
        }
        // A restart needs a process to replace or one that died by itself. A failed restart also
        // ends up here: reconcile_start cleared the ended mark and left Stopped, so the loop ends
        // instead of trying again.
        if (desired == Desired::Restarting && !ended) {
          log::warn(kPreviewStateTarget,
                    "[preview_state] reconciler: project {} — unexpected combination current={} "
                    "desired={}, exiting",
                    project_id, to_text(current), to_text(desired));
          if (end_on(current, desired)) return;
          continue;
        }
        if (desired == Desired::Restarting) {
          // The process it would restart has ended on its own: only the start is left to do.
          restart_start(project_id, *entry, st);
          continue;
        }
        if (auto started = reconcile_start(project_id, *entry, st); !started) {
          log::warn(kPreviewStateTarget,
                    "[preview_state] reconciler: project {} — start failed: {}", project_id,
                    started.error());
          {
            std::lock_guard lock(entry->mu);
            entry->current = PreviewStatus::stopped();
            // Without this the next pass would see Stopped with the wish Running and retry a
            // failing start over and over with no pause.
            entry->desired = Desired::Stopped;
          }
          log::info(kPreviewStateTarget,
                    "[preview_state] reconciler: project {} — cleared desired state after start "
                    "failure",
                    project_id);
          // If a new wish was stored since the lock above was released, this does not return and
          // the next pass acts on that wish.
          if (end_on(PreviewStatus::stopped(), Desired::Stopped)) return;
        }
        continue;
      case Kind::Running:
        if (desired == Desired::Running) {
          log::info(kPreviewStateTarget,
                    "[preview_state] reconciler: project {} — at desired state ({}), exiting",
                    project_id, to_text(desired));
          if (end_on(current, desired)) return;
          continue;
        }
        if (desired == Desired::Stopped) {
          // A failed stop is only logged, since reconcile_stop records Stopped either way; the
          // next pass then ends on Stopped with the wish Stopped.
          if (auto stopped = reconcile_stop(project_id, *entry); !stopped) {
            log::warn(kPreviewStateTarget,
                      "[preview_state] reconciler: project {} — stop failed: {}", project_id,
                      stopped.error());
          }
          continue;
        }
        (void)reconcile_stop(project_id, *entry);
        // A stop request during the pause leaves the project Stopped, and the scope guard clears
        // the flag.
        if (!sleep_for(st, settings.restart_pause)) return;
        // The wish is not read again between the stop and this start. A Stopped wish stored during
        // the pause is carried out by the next pass, after the start.
        restart_start(project_id, *entry, st);
        continue;
    }
  }
}

void PreviewStateRegistry::restart_start(const std::string& project_id, PreviewStateEntry& entry,
                                         std::stop_token st) {
  if (auto started = reconcile_start(project_id, entry, st); !started) {
    log::warn(kPreviewStateTarget, "[preview_state] reconciler: project {} — restart failed: {}",
              project_id, started.error());
    return;
  }
  std::lock_guard lock(entry.mu);
  // Left at Restarting, the wish would make the next pass stop and start the fresh process again,
  // without end. The condition preserves a Stopped wish that arrived during the start.
  if (entry.desired == Desired::Restarting) entry.desired = Desired::Running;
}

std::expected<void, std::string> PreviewStateRegistry::reconcile_start(
    const std::string& project_id, PreviewStateEntry& entry, std::stop_token st) {
  log::info(kPreviewStateTarget,
            "[preview_state] reconcile_start: project {} — setting current=Starting", project_id);
  std::map<std::string, std::string> vars;
  {
    std::lock_guard lock(entry.mu);
    // Copied, so the start can run without the lock; variables replaced meanwhile wait for the
    // start after this one.
    vars = entry.env_vars;
    entry.current = PreviewStatus::starting();
    entry.ended_on_its_own = false;
  }
  auto port = start_preview::start_preview_internal(*processes_, project_id, vars, st);
  if (!port) {
    log::info(kPreviewStateTarget,
              "[preview_state] reconcile_start: project {} — failed, setting current=Stopped: {}",
              project_id, port.error());
    std::string error = fmt::format("Failed to start preview: {}", port.error());
    std::lock_guard lock(entry.mu);
    // Status, failure count and error text change under one lock, so a waiter that sees the count
    // go up reads the matching error.
    entry.current = PreviewStatus::stopped();
    ++entry.failed_starts;
    entry.last_start_error = error;
    return std::unexpected(std::move(error));
  }
  log::info(kPreviewStateTarget,
            "[preview_state] reconcile_start: project {} — started on port {}, setting "
            "current=Running",
            project_id, *port);
  std::lock_guard lock(entry.mu);
  // Published together with the count and port: a waiter that noted `started` as 2 and now reads 3
  // knows a start succeeded, even if the process has since ended.
  entry.current = PreviewStatus::running(*port);
  ++entry.started;
  entry.last_started_port = *port;
  return {};
}

std::expected<void, std::string> PreviewStateRegistry::reconcile_stop(const std::string& project_id,
                                                                      PreviewStateEntry& entry) {
  log::info(kPreviewStateTarget,
            "[preview_state] reconcile_stop: project {} — setting current=Stopping", project_id);
  {
    std::lock_guard lock(entry.mu);
    entry.current = PreviewStatus::stopping();
    entry.ended_on_its_own = false;
  }
  auto stopped = stop_preview::stop_preview_internal(*processes_, project_id);
  std::lock_guard lock(entry.mu);
  // Stopped is recorded whatever the result, so the loop never stays in Stopping; the error goes
  // back to the caller only.
  entry.current = PreviewStatus::stopped();
  if (!stopped) {
    log::info(kPreviewStateTarget,
              "[preview_state] reconcile_stop: project {} — stop had error but treating as "
              "Stopped: {}",
              project_id, stopped.error());
    return std::unexpected(fmt::format("Failed to stop preview: {}", stopped.error()));
  }
  log::info(kPreviewStateTarget,
            "[preview_state] reconcile_stop: project {} — stopped, setting current=Stopped",
            project_id);
  return {};
}

}  // namespace kestrin::previews::preview_state
