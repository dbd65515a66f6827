// Facts about processes that the backend asks the system for: its own id, whether another
// process still runs, how many descriptors it holds open, and the limit on them.
//
// Thread-safety: safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrin::platform {

// This process's id.
uint32_t current_pid();

// True while a process with this id runs. An exited process still awaiting its reaper counts as
// gone; so does an id outside 1..INT_MAX (0 and negative values address process groups). A
// process this one may not signal still counts as running.
bool process_exists(uint32_t pid);

// The number of descriptors this process has open, for logs; 0 when the system cannot say.
size_t open_descriptor_count();

// Raises this process's soft limit on open descriptors to its hard limit, so that many open
// connections do not exhaust the descriptor table long before the system would have to refuse
// one. Returns the soft limit in force afterwards; 0 when the system cannot say.
uint64_t raise_descriptor_limit();

}  // namespace kestrin::platform
