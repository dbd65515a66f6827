// A child process that holds the exclusive lock of a file, so tests can see what another process
// holding it does to us. It keeps the lock until the test releases it (or, when given a hold
// time, until that has passed), so whether the lock is still held never depends on how fast a
// loaded machine runs the test. It can also rewrite the file while it holds the lock, half at
// once and the rest just before it lets go: whoever reads the whole text afterwards provably
// waited for it.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file_lock.hpp"

namespace kestrin::test {

// Waits for a child; its exit code, or -1 when it did not exit normally.
inline int reap_child(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class LockHolder {
 public:
  struct Options {
    // Lets go on its own after this long; zero: only when released.
    std::chrono::milliseconds hold{0};
    // Written over the file while the lock is held.
    std::optional<std::string> rewrite;
  };

  // Returns once the child holds the lock (creating the file if needed).
  LockHolder(const std::filesystem::path& file, Options options) {
    int ready[2], release[2];
    EXPECT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(release, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      ::_exit(child(file, options, ready[1], release[0]));
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_fd_ = release[1];
    char c = 0;
    EXPECT_EQ(::read(ready[0], &c, 1), 1);
    EXPECT_EQ(c, '1') << "the holder did not get the lock of " << file;
    ::close(ready[0]);
  }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  ~LockHolder() { release(); }

  // Tells the child to let go (if it still holds the lock) and waits for it: its exit code, 0
  // when it held the lock and wrote what it was given.
  int release() {
    if (release_fd_ >= 0) {
      ::close(release_fd_);
      release_fd_ = -1;
    }
    if (pid_ > 0) {
      code_ = reap_child(pid_);
      pid_ = -1;
    }
    return code_;
  }

 private:
  static bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
      ssize_t n = ::write(fd, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  static int child(const std::filesystem::path& file, const Options& options, int ready,
                   int release) {
    platform::UniqueFd owned(::open(file.c_str(), O_RDWR | O_CREAT, 0644));
    const int fd = owned.get();
    bool ok = owned.valid() &&
              platform::try_lock_file(owned, platform::LockMode::Exclusive).value_or(false);
    std::string_view rest;
    if (ok && options.rewrite) {
      std::string_view text = *options.rewrite;
      rest = text.substr(text.size() / 2);
      ok = ::ftruncate(fd, 0) == 0 && write_all(fd, text.substr(0, text.size() / 2));
    }
    char c = ok ? '1' : '0';
    (void)!::write(ready, &c, 1);
    if (!ok) return 3;
    // Readable end-of-file (or hang-up) once the test releases us or goes away.
    pollfd p{release, POLLIN, 0};
    int timeout = options.hold.count() > 0 ? static_cast<int>(options.hold.count()) : -1;
    while (::poll(&p, 1, timeout) < 0 && errno == EINTR) {
    }
    if (!write_all(fd, rest)) return 4;
    return 0;  // exiting closes the descriptor, which releases the lock
  }

  pid_t pid_ = -1;
  int release_fd_ = -1;
  int code_ = -1;
};

}  // namespace kestrin::test
