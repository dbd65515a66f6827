// The log file writer: one dedicated thread turns the entries the shell logger queues into daily
// text files "vexora-studio-<UTC date>.log" in the log folder, starts an overflow file
// ("<stem>.<n>.log", n up to 100) when a file reaches 10 MiB, keeps only the seven most recently
// modified log files, and buffers its writes, flushing at most 200 ms apart. Threads that log
// only queue entries and never wait. The writer reports its own failures on standard error and
// never through the log facade, so they cannot loop back into its queue.
//
// Thread-safety: a FileLoggerHandle may be used from any thread; the writer owns all file state.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/channel.hpp"
#include "common/logging.hpp"

namespace vexora_studio::file_logger {

using Level = kestrin::log::Level;
using Clock = std::chrono::system_clock;

inline constexpr size_t LOG_CHANNEL_CAPACITY = 10'000;
inline constexpr uint64_t MAX_LOG_FILE_SIZE = 10'485'760;  // a file this size or larger is full
inline constexpr int MAX_OVERFLOW_INDEX = 100;
inline constexpr size_t MAX_LOG_FILES = 7;
inline constexpr auto kReceiveWait = std::chrono::milliseconds(50);
inline constexpr auto kFlushInterval = std::chrono::milliseconds(200);
inline constexpr size_t kWriteBufferSize = 8'192;

struct LogEntry {
  Level level = Level::Info;
  std::string target;
  std::string message;
  std::optional<std::string> file;
  std::optional<uint32_t> line;
  Clock::time_point timestamp;
};

struct Shutdown {};
using LogMessage = std::variant<LogEntry, Shutdown>;

// "%Y-%m-%d %H:%M:%S" and three digits of the second, UTC.
std::string format_log_time(Clock::time_point time);
// "%Y-%m-%d", UTC.
std::string format_log_date(Clock::time_point time);

// "<time> [<LEVEL>] <target>: <message>" with " (<file>:<line>)" when both are known, and a line
// feed.
std::string format_log_line(const LogEntry& entry);

// The first of the day's files with room: the base file, else the first overflow file that is
// missing, below the size limit or of unknown size. "Unable to find available log file name"
// when all are full.
std::expected<std::filesystem::path, std::string> choose_log_path(
    const std::filesystem::path& folder, std::string_view date);

// Deletes all but the MAX_LOG_FILES most recently modified log files of the folder (files named
// "vexora-studio-*.log"; a link counts as what it points to). Failures are ignored.
void prune_old_logs(const std::filesystem::path& folder);

// The writer thread's body: returns after Shutdown, or once every sender is gone and the queue is
// drained, having flushed the current file.
void run_log_writer(kestrin::Receiver<LogMessage> receiver, std::filesystem::path folder);

// The logger's side of the writer: the queue's sending end, the writer thread and the count of
// entries that could not be queued. Destroying it ends the writer after what is queued (and not
// after a Shutdown) and waits for it.
class FileLoggerHandle {
 public:
  // Creates the folder and its parents, the queue of LOG_CHANNEL_CAPACITY messages and the writer
  // thread. The error is the system's text for the folder.
  static std::expected<std::unique_ptr<FileLoggerHandle>, std::string> start(
      const std::filesystem::path& folder);

  // A handle over a queue whose receiving end someone else holds (or has dropped), and no thread.
  explicit FileLoggerHandle(kestrin::Sender<LogMessage> sender);
  ~FileLoggerHandle();
  FileLoggerHandle(const FileLoggerHandle&) = delete;
  FileLoggerHandle& operator=(const FileLoggerHandle&) = delete;

  // Queues the entry without waiting. When the queue is full or the writer has gone the entry is
  // lost and counted; every 100th loss prints "Warning: {} log messages dropped due to full
  // buffer" on standard error.
  void submit(LogEntry entry);
  uint64_t dropped_messages() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vexora_studio::file_logger
