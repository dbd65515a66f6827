// The data folder's lock: a program that works on a data folder holds the exclusive lock of the
// folder itself and of "<data folder>/.kestrin.lock" for as long as it runs, so that a second
// program never works on the same databases, metadata and files. The locks are the system's
// (flock on the open folder and file): they go with the process however the process ends, a
// kill -9 included, and a child started by a program never inherits them. The folder's lock is
// the one that holds whatever happens to the file's name (removed, made a link, or another file
// renamed over it, as a sync tool or a restore does); the file's lock keeps out a program that
// locks the file alone. The file's content names the holder (process id and start time, program,
// the folder as it was named, and where a later start of the desktop program hands over to it),
// written once the holder knows all of it, so that a start that is refused can say which process
// uses the folder; when the file is no longer the holder's, the system's list of locks names the
// holder's process.
//
// A lock holds a folder, not a path: a folder moved aside with a copy put in its place (a restore,
// a sync tool's conflict handling) leaves the holder on the folder it moved with, and the copy
// free to lock. So a start that takes both locks still refuses the folder while the record it
// finds there names a process that still runs (same id, same start time) and that took the
// folder of this same path: the copy carries its holder's record. And the holder, which works on
// paths, learns from replaced() that its path names another folder (or none) by now.
//
// Thread-safety: acquire is safe from any thread; a FolderLock is its owner's, and replaced() may
// be called from any thread.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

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

  // True once the folder's path no longer names the folder this lock holds: it was moved or
  // removed, and another folder (or none) stands in its place. False while it still does, or when
  // the system cannot tell.
  bool replaced() const;

 private:
  FolderLock(std::filesystem::path folder, platform::UniqueFd dir, platform::UniqueFd fd)
      : folder_(std::move(folder)), dir_(std::move(dir)), fd_(std::move(fd)) {}
  std::filesystem::path folder_;
  platform::UniqueFd dir_;  // holds the folder's lock
  platform::UniqueFd fd_;
};

// Looks, from a thread of its own, whether the folder of `lock` was replaced: as soon as the
// system tells of a change to the folder's name, and every `interval` besides. The first time it
// was, calls `on_replaced` from that thread and looks no more. Destroying the watch stops it and
// waits for its thread.
class ReplacementWatch {
 public:
  ReplacementWatch(std::shared_ptr<const FolderLock> lock, std::chrono::milliseconds interval,
                   std::function<void()> on_replaced);
  ReplacementWatch(const ReplacementWatch&) = delete;
  ReplacementWatch& operator=(const ReplacementWatch&) = delete;

 private:
  std::jthread thread_;
};

// "The data folder F is in use by PROGRAM (process PID); only one program can use a data folder
// at a time", or "... in use by another process; ..." without a holder.
std::string in_use_sentence(const std::filesystem::path& folder,
                            const std::optional<Holder>& holder);

// What a program says when it finds its data folder `folder` replaced while it runs, as it stops.
std::string replaced_sentence(const std::filesystem::path& folder);

}  // namespace kestrin::data_folder
