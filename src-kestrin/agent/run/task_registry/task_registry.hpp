// SessionTaskRegistry: which task is the current agent task of each research session. Starting a
// task for a session that has one replaces the old task and asks it to stop without waiting for
// it; a task that ends removes its own entry, but never the entry of a newer task of the same
// session; stopping a session asks its task to stop and waits for it, at most a time-out.
// Replaced and ended tasks are still joined: the registry keeps them in a task group until they
// are done, so no agent task outlives the registry.
//
// The backend owns the one registry of the process and stops every task in it at shutdown.
// Thread-safety: safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/task.hpp"

namespace kestrin::agent::run::task_registry {

// What stop() found.
enum class StopOutcome { NoTask, Ended, TimedOut };

// "no task", "ended", "timed out"
std::string_view stop_outcome_name(StopOutcome outcome);

// The body of a session's task, with its stop token and its generation.
using SessionTaskBody = std::function<void(std::stop_token, uint64_t generation)>;

class SessionTaskRegistry {
 public:
  SessionTaskRegistry();
  // Stops every task and joins it.
  ~SessionTaskRegistry();
  SessionTaskRegistry(const SessionTaskRegistry&) = delete;
  SessionTaskRegistry& operator=(const SessionTaskRegistry&) = delete;

  // Starts `body` as the session's current task and returns its generation (unique within the
  // registry, increasing with the order of starts). Never waits for a task.
  uint64_t start(std::string session_id, SessionTaskBody body);

  // The generation of the session's current task.
  std::optional<uint64_t> lookup(std::string_view session_id) const;

  // Removes the session's entry, asks its task to stop and waits at most `timeout` for it. A task
  // that overran is logged as not finished, one that threw as panicked (both at WARN).
  StopOutcome stop(std::string_view session_id, std::chrono::steady_clock::duration timeout);

  // Waits at most `limit` until no task runs, current or replaced, without stopping any; true
  // when none does.
  bool wait_for_idle(std::chrono::steady_clock::duration limit);

  // Stops every task (current and replaced) and waits at most `limit` in all; the names of the
  // tasks that had not ended by then.
  std::vector<std::string> stop_all(std::chrono::steady_clock::duration limit);

 private:
  struct Entry {
    uint64_t generation = 0;
    Task<void> task;
  };

  // The entry of a task whose body has ended, when it is still the session's current one.
  void finished(const std::string& session_id, uint64_t generation);

  mutable std::mutex mu_;
  uint64_t next_generation_ = 0;                       // guarded by mu_
  std::map<std::string, Entry, std::less<>> entries_;  // guarded by mu_
  // Replaced, stopped and ended tasks until they are joined. Declared last: the tasks in it are
  // joined before the entries above go away.
  TaskGroup retired_{"agent tasks"};
};

}  // namespace kestrin::agent::run::task_registry
