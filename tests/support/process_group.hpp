// Whether any process of a process group still runs, read from /proc; a child stopped as a job is.
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include "platform/process_info.hpp"

namespace kestrin::test {

// Whether a thread of the process `pid` (its first thread aside) has not ended.
inline bool other_thread_runs(const std::string& pid) {
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/" + pid + "/task", ec)) {
    if (t.path().filename().string() == pid) continue;
    std::ifstream in(t.path() / "stat");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    platform::ProcessStat stat;
    if (platform::parse_process_stat(text.data(), text.size(), stat) && stat.state != 'Z' &&
        stat.state != 'X') {
      return true;
    }
  }
  return false;
}

// True while a process of the group runs; an ended one that nobody has reaped yet (its parent
// gone, on a host whose first process does not reap) runs no more. A process whose first thread
// shows as ended runs while another thread of it does: a kill ends the threads one by one, and
// the last of them closes the process's files and lets go of its locks.
inline bool group_alive(uint32_t pgid) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto stat = platform::read_process_stat(static_cast<uint32_t>(std::stoul(name)));
    if (!stat || stat->group != static_cast<int64_t>(pgid)) continue;
    if (stat->state != 'Z' || other_thread_runs(name)) return true;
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
