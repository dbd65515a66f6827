#include "platform/file_lock.hpp"

#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace kestrin::platform {

std::expected<bool, std::error_code> try_lock_file(int fd, LockMode mode) {
  int op = (mode == LockMode::Exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
  while (true) {
    if (::flock(fd, op) == 0) return true;
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return false;
    return std::unexpected(std::error_code(errno, std::generic_category()));
  }
}

LockResult lock_file(int fd, LockMode mode, const LockSchedule& schedule) {
  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  auto pause = schedule.first_pause;
  while (clock::now() - start < schedule.give_up_after) {
    auto attempt = try_lock_file(fd, mode);
    if (attempt && *attempt) return LockResult::Acquired;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, schedule.max_pause);
  }
  return LockResult::TimedOut;
}

void UniqueFd::reset() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

std::string errno_text(int err) {
  char buf[256];
  // The GNU variant may return a static text instead of filling the buffer.
  const char* text = ::strerror_r(err, buf, sizeof buf);
  return text;
}

}  // namespace kestrin::platform
