// The repairing loader of `.kestrin-metadata`: creates the folder and the file when missing
// (the file exclusively, so a file another process has just created is loaded, never
// overwritten), reads under the exclusive metadata lock (after this process's turn at the file,
// HeldMetadataFile), repairs older layouts or rebuilds the registry from the folders on disk,
// and writes a repaired registry back (indented, one line end, replaced whole by a rename) before
// it releases the lock. Under the lock it also removes the temporary files that writes cut before
// their rename left beside the file. Every call reads the file again; nothing is cached.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "metadata/env_data.hpp"
#include "platform/file_lock.hpp"

namespace kestrin::metadata {

enum class IoErrorKind { NotFound, PermissionDenied, TimedOut, InvalidData, Other };

struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::string message;
  const std::string& display() const { return message; }
};

std::expected<EnvData, IoError> load_metadata(const std::filesystem::path& app_data,
                                              const platform::LockSchedule& schedule = {});

}  // namespace kestrin::metadata
