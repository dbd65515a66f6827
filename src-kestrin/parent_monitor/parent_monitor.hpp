// The parent-process watchdog: when the backend runs on behalf of another process, it ends
// itself (exit status 0) once that process is gone. One detached thread, "parent-monitor",
// checks every period whether the parent still exists.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace kestrin::parent_monitor {

struct WatchdogSettings {
  std::chrono::milliseconds period{5'000};
};

// Process ids that may be watched: 1 to INT_MAX (0 and negative values address process groups).
bool is_valid_parent_pid(int64_t pid);

// True while a process with this id runs (an exited process awaiting its reaper counts as gone).
bool process_exists(uint32_t pid);

// Never returns: waits a period, checks the parent, and when it is gone writes
// "Parent process {} no longer exists, shutting down..." to standard error, flushes the logs and
// standard streams, and ends the process with status 0 without running static destructors.
[[noreturn]] void watch_parent_process(uint32_t pid, WatchdogSettings settings = {});

// With an id: logs and announces the monitoring and starts the detached thread; fails with
// "Failed to spawn parent monitor thread" when it cannot be created, or when the id is out of
// range. Without one: logs "No parent PID provided, skipping parent monitoring".
std::expected<void, std::string> start_parent_watchdog(std::optional<uint32_t> parent_pid,
                                                       WatchdogSettings settings = {});

}  // namespace kestrin::parent_monitor
