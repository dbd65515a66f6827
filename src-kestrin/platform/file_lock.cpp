#include "platform/file_lock.hpp"

#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace kestrin::platform {

std::expected<bool, std::error_code> try_lock_file(const UniqueFd& file, LockMode mode) {
  int op = (mode == LockMode::Exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
  while (true) {
    if (::flock(file.get(), op) == 0) return true;
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return false;
    return std::unexpected(std::error_code(errno, std::generic_category()));
  }
}

LockResult lock_file(const UniqueFd& file, LockMode mode, const LockSchedule& schedule) {
  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  auto pause = schedule.first_pause;
  while (clock::now() - start < schedule.give_up_after) {
    auto attempt = try_lock_file(file, mode);
    if (attempt && *attempt) return LockResult::Acquired;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, schedule.max_pause);
  }
  return LockResult::TimedOut;
}

}  // namespace kestrin::platform
