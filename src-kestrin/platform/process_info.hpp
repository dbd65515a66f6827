// Facts about processes that the backend asks the system for: its own id, whether another
// process still runs and when it started, how much memory it holds resident, how many
// descriptors it holds open, and the limit on them.
//
// Thread-safety: safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace kestrin::platform {

// This process's id.
uint32_t current_pid();

// The executable that the process of this id runs; none when no such process runs or the system
// does not say (another user's process).
std::optional<std::filesystem::path> process_executable(uint32_t pid);

// True while a process with this id runs. An exited process still awaiting its reaper counts as
// gone; so does an id outside 1..INT_MAX (0 and negative values address process groups). A
// process this one may not signal still counts as running.
bool process_exists(uint32_t pid);

// For a file or folder named "<prefix><pid>-<anything>" by the process that writes it: true when
// that process no longer runs, and for a name after `prefix` without such a process id (from a
// writer that recorded none). False for this process's own names and for names without `prefix`.
bool left_by_ended_process(std::string_view name, std::string_view prefix);

// Removes the entries directly in `dir` that left_by_ended_process picks, of one kind: regular
// files, or folders with everything in them. Links are neither followed nor removed. The count
// removed; a folder that cannot be read removes nothing.
enum class EntryKind { File, Folder };
size_t remove_left_by_ended_processes(const std::filesystem::path& dir, std::string_view prefix,
                                      EntryKind kind);
// The same for every entry whose name starts with `prefix`, whatever process it names: for a
// folder whose holder shuts out every other writer.
size_t remove_entries_named(const std::filesystem::path& dir, std::string_view prefix,
                            EntryKind kind);
// What the system says of a process in /proc/PID/stat. The start time (in clock ticks since the
// machine started) tells a process from a later one that was given the same id.
struct ProcessStat {
  char state = '?';  // 'R', 'S', ..., 'Z' for an exited process awaiting its reaper
  int64_t parent = 0;
  int64_t group = 0;
  uint64_t start_time = 0;
};

// Parses the text of a stat file. Allocates nothing and calls nothing but plain code, so that
// code which may only call async-signal-safe functions can use it.
bool parse_process_stat(const char* text, size_t size, ProcessStat& out);

// None when no process of this id exists (or the system cannot say).
std::optional<ProcessStat> read_process_stat(uint32_t pid);

// The resident memory of a process in bytes (VmRSS of /proc/PID/status); none when no process of
// this id runs or the system cannot say.
std::optional<uint64_t> resident_memory_bytes(uint32_t pid);

// The number of descriptors this process has open, for logs; 0 when the system cannot say.
size_t open_descriptor_count();

// Raises this process's soft limit on open descriptors to its hard limit, so that many open
// connections do not exhaust the descriptor table long before the system would have to refuse
// one. Returns the soft limit in force afterwards; 0 when the system cannot say.
uint64_t raise_descriptor_limit();

}  // namespace kestrin::platform
