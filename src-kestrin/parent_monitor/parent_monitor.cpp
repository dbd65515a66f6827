/*
 * Ends this process once a given parent process is gone. The start function checks the PID and
 * hands a polling loop to the caller's task group, whose stop token is passed to the loop's sleep
 * so that polling can end without an exit.
 */
#include "parent_monitor/parent_monitor.hpp"

#include <pthread.h>

#include <climits>
#include <cstdio>
#include <string>

#include "common/logging.hpp"
#include "common/stop.hpp"
#include "platform/process_info.hpp"

namespace kestrin::parent_monitor {

// Taking 64 bits keeps a large unsigned PID positive: 3000000000 arrives unchanged and fails the
// INT_MAX bound instead of wrapping negative.
bool is_valid_parent_pid(int64_t pid) { return pid >= 1 && pid <= INT_MAX; }

bool process_exists(uint32_t pid) { return platform::process_exists(pid); }

// Sleeps before each check, so a parent already gone at the start is noticed only after one
// period.
void watch_parent_process(uint32_t pid, WatchdogSettings settings, std::stop_token st) {
  while (sleep_for(st, settings.period)) {
    if (process_exists(pid)) continue;
    std::fprintf(stderr, "Parent process %u no longer exists, shutting down...\n", pid);
    // _Exit flushes no stdio buffers, so pending output must be written out here.
    log::flush();
    std::fflush(stdout);
    std::fflush(stderr);
    // Other threads are mid-work; static destructors would race them.
    std::_Exit(0);
  }
}

std::expected<void, WatchdogError> start_parent_watchdog(std::optional<uint32_t> parent_pid,
                                                         TaskGroup& tasks,
                                                         WatchdogSettings settings) {
  if (!parent_pid) {
    log::info("kestrin::server", "No parent PID provided, skipping parent monitoring");
    return {};
  }
  uint32_t pid = *parent_pid;
  if (!is_valid_parent_pid(pid)) {
    return std::unexpected(WatchdogError{WatchdogError::Kind::InvalidPid,
                                         "Invalid parent PID: " + std::to_string(pid)});
  }
  log::info("kestrin::server", "Starting parent process monitoring for PID {}", pid);
  std::fprintf(stderr, "Starting parent process monitoring for PID: %u\n", pid);
  // Captures by value, as the task outlives this call.
  auto started = tasks.spawn("parent-monitor", [pid, settings](std::stop_token st) {
    pthread_setname_np(pthread_self(), "parent-monitor");
    watch_parent_process(pid, settings, st);
  });
  if (!started) {
    return std::unexpected(
        WatchdogError{WatchdogError::Kind::Spawn, "Failed to spawn parent monitor thread"});
  }
  return {};
}

}  // namespace kestrin::parent_monitor
