// Child process groups that end with the backend, however it ends.
//
// Ending a child's group when the child ends, or at shutdown, is the registry's work; this is
// for a backend that dies without shutting down (a crash, SIGKILL). Two safeguards cover it:
//
// - The guardian: a small process forked from the backend that does nothing but read one end of
//   a socket pair whose other end only the backend holds (close-on-exec, never given to a child).
//   The backend tells it each group it starts and each group it has ended; once the socket reaches
//   its end (the backend is gone, or let go of it) the guardian kills every group it still knows
//   of with SIGKILL and exits. Killing the whole group reaches grandchildren too, which a signal
//   tied to the death of a child's parent would not.
// - The records: each group is also recorded in a folder of its own backend below a records
//   folder, so that a later start ends the groups of a backend whose guardian died with it
//   (end_abandoned_groups).
//
// A child may leave its group (a new session, a daemon's double fork), and its group's end then
// misses it. So every child the backend starts carries a marker in its environment,
// KESTRIN_CHILD_OWNER=<this backend's record name>, which its descendants inherit: the guardian's
// end, the registry's shutdown and a later start's sweep (of the backends its records folder
// names) also end every process whose environment holds the marker of a backend that is gone or
// stopping, wherever it has moved to.
// Only a descendant that drops its whole environment escapes this.
//
// Nothing is signalled that the backend did not start: a group is killed only while its leader
// is still the process that was recorded (same start time, same boot), or, by the guardian, when
// that leader is gone altogether (its group id cannot have been handed out again while members of
// the group remain).
//
// Thread-safety: one caller of watch and forget at a time (the registry calls them under its
// lock); end_abandoned_groups from any thread.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

#include "platform/file.hpp"

namespace kestrin::platform {

class ProcessGuardian {
 public:
  // Forks the guardian and creates this backend's record folder below `records_dir` (made when
  // missing; its parent is trusted, no link is followed below it). Safe in a process with
  // threads: the guardian runs only async-signal-safe code and never returns to the caller's.
  static std::expected<std::unique_ptr<ProcessGuardian>, std::error_code> start(
      const std::filesystem::path& records_dir);
  // Lets go of the guardian (it ends whatever groups are still watched), waits for it to exit
  // and removes this backend's record folder when no group is left in it.
  ~ProcessGuardian();
  ProcessGuardian(const ProcessGuardian&) = delete;
  ProcessGuardian& operator=(const ProcessGuardian&) = delete;

  pid_t pid() const { return pid_; }
  // "KESTRIN_CHILD_OWNER=<record name>", the entry every child of this backend carries.
  const std::string& marker() const { return marker_; }
  // Kills every process but this one whose environment holds marker(); how many were killed.
  size_t end_marked_processes() const;
  // As end_marked_processes, sparing the members of `groups`: what left the groups of this
  // backend's live children. How many were killed.
  size_t end_marked_processes_outside(const std::vector<pid_t>& groups) const;

  // A new group whose leader is `group` (a child this process has not reaped).
  void watch(pid_t group);
  // The group has been ended; call before its leader is reaped, so that the id is still its own.
  void forget(pid_t group);

 private:
  ProcessGuardian() = default;
  void tell(int op, pid_t group, unsigned long long start_time);

  pid_t pid_ = -1;
  UniqueFd socket_;      // our end; invalid once the guardian is gone
  UniqueFd record_dir_;  // this backend's own record folder
  UniqueFd records_;     // the records folder, which holds it
  std::string record_name_;
  std::string marker_;
};

// The name of the marker's environment variable.
inline constexpr std::string_view kChildOwnerVariable = "KESTRIN_CHILD_OWNER";

struct AbandonedGroups {
  size_t ended = 0;    // groups killed whose leader still ran
  size_t skipped = 0;  // records whose leader is gone or is another process now
};

// Ends the groups recorded below `records_dir` by backends that no longer run: each group whose
// leader is still the recorded process gets SIGKILL; every record of a gone backend is removed.
// The records of a backend that still runs are left alone. A missing folder holds nothing. Then
// every process whose marker names one of those gone backends is killed as well (counted in
// `ended`); a marker of a backend recorded in another records folder is left to that folder's
// next start, so that the start of one data folder's backend never ends what another's left.
AbandonedGroups end_abandoned_groups(const std::filesystem::path& records_dir);

}  // namespace kestrin::platform
