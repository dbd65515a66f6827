// The process table as the shell's exit sees it: a snapshot of every process with its parent
// and start time, ending one process for certain (not a later one that was given its id), and
// starting a program outside this process's tree, so that ending the tree leaves it running.
//
// Thread-safety: safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <system_error>
#include <vector>

#include "platform/process.hpp"

namespace kestrin::platform {

struct ProcessEntry {
  uint32_t pid = 0;
  uint32_t parent = 0;
  uint64_t start_time = 0;  // clock ticks since boot: a later process of the same id starts later
};

// Every process that runs now (exited ones awaiting their reaper left out), read from /proc.
std::expected<std::vector<ProcessEntry>, std::error_code> snapshot_processes();

enum class EndFailure {
  NotOpened,      // the process is gone, or its id now names a process started later
  NotTerminated,  // the system refused to end it
};

// Ends the process `entry` names with SIGKILL, through a descriptor of the process itself, so
// that an id reused since the snapshot is never hit.
std::expected<void, EndFailure> end_process(const ProcessEntry& entry);

// Starts `argv` (a program without '/' is looked up in the PATH of `environment`) in a session of
// its own whose parent is not this process, with standard input and output on /dev/null, the
// default signal dispositions and no blocked signal. Gives its id once it has been started.
std::expected<uint32_t, std::error_code> start_outside_own_tree(
    const std::vector<std::string>& argv, const Environment& environment);

}  // namespace kestrin::platform
