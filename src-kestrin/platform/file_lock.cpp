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

namespace {

LockResult attempts(const UniqueFd& file, LockMode mode, const LockSchedule& schedule,
                    std::chrono::steady_clock::time_point start, bool at_least_once) {
  using clock = std::chrono::steady_clock;
  auto pause = schedule.first_pause;
  while (at_least_once || clock::now() - start < schedule.give_up_after) {
    at_least_once = false;
    auto attempt = try_lock_file(file, mode);
    if (attempt && *attempt) return LockResult::Acquired;
    if (clock::now() - start >= schedule.give_up_after) break;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, schedule.max_pause);
  }
  return LockResult::TimedOut;
}

}  // namespace

LockResult lock_file(const UniqueFd& file, LockMode mode, const LockSchedule& schedule) {
  return attempts(file, mode, schedule, std::chrono::steady_clock::now(), false);
}

LockResult lock_file_since(const UniqueFd& file, LockMode mode, const LockSchedule& schedule,
                           std::chrono::steady_clock::time_point since) {
  return attempts(file, mode, schedule, since, true);
}

}  // namespace kestrin::platform
