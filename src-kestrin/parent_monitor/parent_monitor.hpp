// The parent-process watchdog: when the backend runs on behalf of another process, it ends
// itself (exit status 0) once that process is gone. One task, "parent-monitor", in the task
// group it is given checks every period whether the parent still exists; stopping the group
// ends the watch. Thread-safety: the functions are safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>

#include "common/task.hpp"

namespace kestrin::parent_monitor {

struct WatchdogSettings {
  std::chrono::milliseconds period{5'000};
};

// Process ids that may be watched: 1 to INT_MAX (0 and negative values address process groups).
bool is_valid_parent_pid(int64_t pid);

// True while a process with this id runs (an exited process awaiting its reaper counts as gone).
bool process_exists(uint32_t pid);

struct WatchdogError {
  enum class Kind { InvalidPid, Spawn };
  Kind kind = Kind::Spawn;
  std::string message;
  // "Invalid parent PID: {pid}" or "Failed to spawn parent monitor thread"
  const std::string& display() const { return message; }
};

// Returns only once `st` is stopped: waits a period, checks the parent, and when it is gone
// writes "Parent process {} no longer exists, shutting down..." to standard error, flushes the
// logs and standard streams, and ends the process with status 0 without running static
// destructors.
void watch_parent_process(uint32_t pid, WatchdogSettings settings, std::stop_token st);

// With an id: logs and announces the monitoring and starts the watch in `tasks`; fails when the
// task cannot be started, or when the id is out of range. Without one: logs "No parent PID
// provided, skipping parent monitoring".
std::expected<void, WatchdogError> start_parent_watchdog(std::optional<uint32_t> parent_pid,
                                                         TaskGroup& tasks,
                                                         WatchdogSettings settings = {});

}  // namespace kestrin::parent_monitor
