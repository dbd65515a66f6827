// A child process that holds the exclusive lock of a file, so tests can see what another process
// holding it does to us.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/file_lock.hpp"

namespace kestrin::test_support {

// Forks a child that opens `file` (creating it), takes the exclusive lock, tells us through a
// pipe, holds it for `hold`, then exits, which releases it. Returns once the lock is held.
inline pid_t hold_exclusive_lock_in_child(const std::filesystem::path& file,
                                          std::chrono::milliseconds hold) {
  int pipefd[2];
  EXPECT_EQ(::pipe(pipefd), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipefd[0]);
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT, 0644);
    bool ok = fd >= 0 && platform::try_lock_file(fd, platform::LockMode::Exclusive).value_or(false);
    char c = ok ? '1' : '0';
    (void)!::write(pipefd[1], &c, 1);
    std::this_thread::sleep_for(hold);
    ::_exit(0);
  }
  ::close(pipefd[1]);
  char c = 0;
  EXPECT_EQ(::read(pipefd[0], &c, 1), 1);
  EXPECT_EQ(c, '1');
  ::close(pipefd[0]);
  return pid;
}

// Waits for a child; its exit code, or -1 when it did not exit normally.
inline int reap_child(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace kestrin::test_support
