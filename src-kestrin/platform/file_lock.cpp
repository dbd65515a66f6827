#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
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

std::expected<void, std::error_code> unlock_file(const UniqueFd& file) {
  while (::flock(file.get(), LOCK_UN) != 0) {
    if (errno != EINTR) return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  return {};
}

std::expected<UniqueFd, std::error_code> open_folder_for_lock(const std::filesystem::path& folder) {
  while (true) {
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.valid()) return fd;
    if (errno != EINTR) return std::unexpected(std::error_code(errno, std::generic_category()));
  }
}

std::optional<uint32_t> lock_holder(const UniqueFd& file) {
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return std::nullopt;
  // "1: FLOCK  ADVISORY  WRITE 1234 fe:00:9978852 0 EOF"; a waiter's line has "->" after the
  // number, and this program never waits for the lock.
  const std::string inode = fmt::format("{:02x}:{:02x}:{}", major(st.st_dev), minor(st.st_dev),
                                        static_cast<unsigned long long>(st.st_ino));
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string number, kind, advisory, access, pid, where;
    fields >> number >> kind >> advisory >> access >> pid >> where;
    if (kind != "FLOCK" || access != "WRITE" || where != inode) continue;
    try {
      const unsigned long id = std::stoul(pid);
      if (id > 0 && id <= UINT32_MAX) return static_cast<uint32_t>(id);
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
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
