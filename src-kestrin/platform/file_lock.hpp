// Whole-file advisory locks that exclude across processes and across open file descriptions
// within one process (flock semantics, not the per-process fcntl record locks), plus the retry
// schedule that every metadata user shares: non-blocking tries with a doubling pause until a
// total time has passed. A lock lives as long as its descriptor: closing the file releases it.
//
// Thread-safety: safe from any thread; two threads locking through one handle share its lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <system_error>

#include "platform/file.hpp"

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
std::expected<bool, std::error_code> try_lock_file(const UniqueFd& file, LockMode mode);

// Releases the lock held through `file`, at once (closing the descriptor would too).
std::expected<void, std::error_code> unlock_file(const UniqueFd& file);

// The folder `folder` itself opened for its lock, which try_lock_file takes as a file's: unlike a
// file in it, a folder cannot be replaced while it holds files.
std::expected<UniqueFd, std::error_code> open_folder_for_lock(const std::filesystem::path& folder);

// The process that holds an exclusive lock of the file or folder `file` is open at, as the
// system's list of locks names it; none when it lists none or cannot be read.
std::optional<uint32_t> lock_holder(const UniqueFd& file);

// Attempts by `schedule`: every refusal (whatever its cause) is followed by a pause, which
// doubles after each refusal up to its cap.
LockResult lock_file(const UniqueFd& file, LockMode mode, const LockSchedule& schedule = {});

// As lock_file, with the schedule's time counted from `since` (an earlier moment: when the caller
// began to wait for the file at all), and one attempt made however late that is, so a caller that
// waited its turn elsewhere first still gets the lock when nobody holds it.
LockResult lock_file_since(const UniqueFd& file, LockMode mode, const LockSchedule& schedule,
                           std::chrono::steady_clock::time_point since);

}  // namespace kestrin::platform
