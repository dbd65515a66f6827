// Reading and writing an environment's own files (pyproject.toml, uv.lock, the mark of a sync
// still to come). Below the data folder
// no link is followed at any segment, so that a project folder or a pyproject.toml planted as a
// link is refused instead of read or written through; an environment registered outside the data
// folder is reached as its path says, its last segment still not followed.
//
// Thread-safety: plain functions; a write replaces the file whole (a temporary file and a
// rename), so a reader sees the old file or the new one.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/file.hpp"

namespace kestrin::environments {

// The whole file, or the system's message.
std::expected<std::string, std::string> read_env_file(const std::filesystem::path& path);

// Replaces the file whole, with the mode 0644.
platform::FileResult<void> write_env_file(const std::filesystem::path& path, std::string_view text);

// leave_pending_sync_mark for the environment folder `folder`, before an edit of its
// pyproject.toml that a sync is to follow.
platform::FileResult<void> leave_env_sync_mark(const std::filesystem::path& folder);

}  // namespace kestrin::environments
