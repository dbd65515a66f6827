// The preview log of an environment: <application data>/preview_logs/<environment id>/preview.log,
// UTF-8 lines ended by a line feed, each stamped "[%Y-%m-%d %H:%M:%S] " in local time. Every start
// of a preview process empties it and writes "Preview started for project {} on port {}" first;
// then two readers, one per output pipe of the process, append its lines under one lock. A stop
// leaves the file alone, so the output of a stopped or failed process can still be read.
//
// The file never grows past its cap: once a line would pass it, the start line and the newest
// half of the cap are kept and the rest is dropped, so a chatty app cannot fill the disk; readers
// take only the tail they can show.
//
// Thread-safety: a PreviewLog is shared by its start and its readers; safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/file.hpp"

namespace kestrin::previews::start_preview {

inline constexpr std::string_view kPreviewLogsFolder = "preview_logs";
inline constexpr std::string_view kPreviewLogFile = "preview.log";
inline constexpr uint64_t kPreviewLogCap = 4u * 1024 * 1024;
// The most of a log that one answer of the routes carries: its newest part.
inline constexpr uint64_t kPreviewLogAnswerLimit = 1024u * 1024;

// Builds the path only.
std::filesystem::path preview_log_path(const std::filesystem::path& app_data,
                                       std::string_view env_id);

class PreviewLog {
 public:
  // Creates or empties the file (its folder must exist) and writes the start line (a failed write
  // of it is ignored). The error is the system's text.
  static std::expected<std::shared_ptr<PreviewLog>, std::string> open(
      const std::filesystem::path& path, std::string_view env_id, uint16_t port,
      uint64_t cap = kPreviewLogCap);

  // Appends one stamped line; a failed write loses the line only.
  void write_line(std::string_view line);

 private:
  PreviewLog(platform::UniqueFd fd, uint64_t cap) : fd_(std::move(fd)), cap_(cap) {}
  void append_locked(std::string_view bytes);
  void shrink_locked();

  std::mutex mu_;
  platform::UniqueFd fd_;  // guarded by mu_
  const uint64_t cap_;
  uint64_t size_ = 0;       // guarded by mu_
  std::string first_line_;  // guarded by mu_
};

// The local time as the log stamps it: "%Y-%m-%d %H:%M:%S".
std::string log_time_stamp();

// Copies one output pipe of a preview process into the log, line by line, until the pipe ends
// (every holder of its write end has gone) or `st` is stopped. A line that is not valid UTF-8 is
// skipped; a carriage return before the line feed is dropped. Blocks the calling thread.
void read_preview_output(const std::shared_ptr<PreviewLog>& log, platform::UniqueFd pipe,
                         std::stop_token st);

// The last `max_bytes` of the log at most, starting at a line's start when it had to cut; an
// environment whose preview never started has an empty log. A file that cannot be read or holds
// text that is not UTF-8 is the system's error text.
std::expected<std::string, std::string> read_preview_log(const std::filesystem::path& app_data,
                                                         std::string_view env_id,
                                                         uint64_t max_bytes);

}  // namespace kestrin::previews::start_preview
