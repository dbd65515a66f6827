// The data folder's lock: a program that works on a data folder holds the exclusive lock of the
// folder itself and of "<data folder>/.kestrin.lock" for as long as it runs, so that a second
// program never works on the same databases, metadata and files. The locks are the system's
// (flock on the open folder and file): they go with the process however the process ends, a
// kill -9 included, and a child started by a program never inherits them. The folder's lock is
// the one that holds whatever happens to the file's name (removed, or another file renamed over
// it, as a sync tool or a restore does); the file's lock keeps out a program that locks the file
// alone. The file's content names the holder (process id, program, and where a later start of the
// desktop program hands over to it), written once the holder knows all of it, so that a start
// that is refused can say which process uses the folder; when the file is no longer the holder's,
// the system's list of locks names the holder's process.
//
// Thread-safety: acquire is safe from any thread; a FolderLock is its owner's.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file.hpp"

namespace kestrin::data_folder {

inline constexpr std::string_view kLockFileName = ".kestrin.lock";

// What the lock file says of the process that holds the folder.
struct Holder {
  int pid = 0;
  std::string program;  // its executable
  // The socket on which the holding desktop program takes later starts over; none when the
  // holder takes none (the backend started alone).
  std::optional<std::filesystem::path> handover;
};

struct LockError {
  enum class Kind { InUse, Failed };
  Kind kind = Kind::Failed;
  // InUse: the holder, when it has said who it is in time.
  std::optional<Holder> holder;
  // InUse: the one sentence that says which process uses the folder. Failed: why no lock could
  // be taken.
  std::string message;
};

class FolderLock {
 public:
  // Creates the folder when it is missing (private to this user) and takes its lock without
  // waiting. A folder another process holds is InUse; its holder is read from the lock file,
  // for up to `record_wait` while that holder has not yet written it (or from the system's list
  // of locks, where the file is not the holder's).
  static std::expected<std::unique_ptr<FolderLock>, LockError> acquire(
      const std::filesystem::path& folder,
      std::chrono::milliseconds record_wait = std::chrono::seconds(2));

  // Writes this process as the holder, with the socket it takes later starts on. Once per lock.
  std::expected<void, std::string> describe(const std::optional<std::filesystem::path>& handover);

  const std::filesystem::path& folder() const { return folder_; }

 private:
  FolderLock(std::filesystem::path folder, platform::UniqueFd dir, platform::UniqueFd fd)
      : folder_(std::move(folder)), dir_(std::move(dir)), fd_(std::move(fd)) {}
  std::filesystem::path folder_;
  platform::UniqueFd dir_;  // holds the folder's lock
  platform::UniqueFd fd_;
};

// "The data folder F is in use by PROGRAM (process PID); only one program can use a data folder
// at a time", or "... in use by another process; ..." without a holder.
std::string in_use_sentence(const std::filesystem::path& folder,
                            const std::optional<Holder>& holder);

}  // namespace kestrin::data_folder
