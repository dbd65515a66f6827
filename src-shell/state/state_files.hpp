// The small records the shell keeps directly in the application data folder (.studio,
// .device_id) share one writer lock, so that a read-modify-write of one of them is never
// interleaved with another write, and each write replaces the file whole (temporary file, flush
// to disk, rename): a reader or a crash sees the old content or the new one, never a torn file.
//
// Thread-safety: safe from any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <system_error>

namespace vexora_studio::state_files {

// Held by every writer of these files for the whole of its read and write.
std::mutex& writer_lock();

// Replaces `path` whole with `text` (only this user may read it). The folder is not created.
// REQUIRES: writer_lock() is held.
std::expected<void, std::error_code> replace_file(const std::filesystem::path& path,
                                                  std::string_view text);

}  // namespace vexora_studio::state_files
