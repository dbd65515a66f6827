// Whole-file advisory locks that exclude across processes and across open file descriptions
// within one process (flock semantics, not the per-process fcntl record locks), plus the retry
// schedule that every metadata user shares: non-blocking tries with a doubling pause until a
// total time has passed. A lock lives as long as its descriptor: closing the file releases it.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <system_error>

namespace kestrin::platform {

enum class LockMode { Shared, Exclusive };

enum class LockResult { Acquired, TimedOut };

struct LockSchedule {
  std::chrono::milliseconds first_pause{10};
  std::chrono::milliseconds max_pause{500};
  // No attempt starts once this much time has passed since the first.
  std::chrono::milliseconds give_up_after{5000};
};

// One attempt that never waits: true when the lock is now held, false when another open file
// description holds a conflicting one; any other failure of the call is returned as its error.
std::expected<bool, std::error_code> try_lock_file(int fd, LockMode mode);

// Attempts by `schedule`: every refusal (whatever its cause) is followed by a pause, which
// doubles after each refusal up to its cap.
LockResult lock_file(int fd, LockMode mode, const LockSchedule& schedule = {});

// An owned descriptor; closing it releases any lock taken through it.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.release();
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset();

 private:
  int fd_ = -1;
};

// The text of an errno value, as the system words it ("Permission denied").
std::string errno_text(int err);

}  // namespace kestrin::platform
