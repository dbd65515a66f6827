// Whether any process of a process group still runs, read from /proc; a child stopped as a job is.
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/process_info.hpp"

namespace kestrin::test {

// True while a process of the group runs; an ended one that nobody has reaped yet (its parent
// gone, on a host whose first process does not reap) runs no more.
inline bool group_alive(uint32_t pgid) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto stat = platform::read_process_stat(static_cast<uint32_t>(std::stoul(name)));
    if (stat && stat->group == static_cast<int64_t>(pgid) && stat->state != 'Z') return true;
  }
  return false;
}

// Stops the test's child `pid` with SIGSTOP and returns once every thread of it has stopped (the
// system tells the parent only then: until it does, a thread of the child may still run). False
// when it ended instead, or was no child of the test.
inline bool stop_child(pid_t pid) {
  if (::kill(pid, SIGSTOP) != 0) return false;
  int status = 0;
  pid_t got = 0;
  while ((got = ::waitpid(pid, &status, WUNTRACED)) < 0 && errno == EINTR) {
  }
  return got == pid && WIFSTOPPED(status);
}

}  // namespace kestrin::test
