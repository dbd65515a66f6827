#include "logging/file_logger.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/file.hpp"

namespace vexora_studio::file_logger {
namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

constexpr std::string_view kPrefix = "vexora-studio-";
constexpr std::string_view kExtension = ".log";

std::tm utc_fields(Clock::time_point time) {
  std::time_t t = Clock::to_time_t(time);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return tm;
}

void report(std::string_view error) {
  std::string line = fmt::format("Failed to write log entry: {}\n", error);
  (void)std::fwrite(line.data(), 1, line.size(), stderr);
}

// A size that cannot be read counts as room left.
bool is_full(const fs::path& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  return !ec && size >= MAX_LOG_FILE_SIZE;
}

class Writer {
 public:
  explicit Writer(fs::path folder) : folder_(std::move(folder)) {}
  ~Writer() {
    if (file_) std::fclose(file_);
  }

  void write(const LogEntry& entry) {
    const std::string today = format_log_date(Clock::now());
    if (file_ && today == date_ && is_full(path_)) {
      if (!close()) return;
    }
    if (file_ && today != date_) {
      if (!close()) return;
    }
    if (!file_ && !open(today)) return;
    const std::string line = format_log_line(entry);
    if (std::fwrite(line.data(), 1, line.size(), file_) != line.size()) {
      report(kestrin::platform::errno_text(errno));
    }
  }

  void flush() {
    if (file_) (void)std::fflush(file_);
  }

 private:
  // False when the buffered lines could not be written: the old file stays open and the entry
  // that needed a new one is lost.
  bool close() {
    if (std::fflush(file_) != 0) {
      report(kestrin::platform::errno_text(errno));
      return false;
    }
    std::fclose(file_);
    file_ = nullptr;
    path_.clear();
    return true;
  }

  bool open(const std::string& today) {
    auto path = choose_log_path(folder_, today);
    if (!path) {
      report(path.error());
      return false;
    }
    // "e": the descriptor never leaks into the children the process starts.
    std::FILE* f = std::fopen(path->c_str(), "ae");
    if (!f) {
      report(kestrin::platform::errno_text(errno));
      return false;
    }
    std::setvbuf(f, nullptr, _IOFBF, kWriteBufferSize);
    file_ = f;
    path_ = *path;
    date_ = format_log_date(Clock::now());
    prune_old_logs(folder_);
    return true;
  }

  fs::path folder_;
  std::string date_;
  std::FILE* file_ = nullptr;
  fs::path path_;
};

}  // namespace

std::string format_log_time(Clock::time_point time) {
  std::tm tm = utc_fields(time);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()) % 1000;
  if (ms.count() < 0) ms += std::chrono::seconds(1);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms.count());
}

std::string format_log_date(Clock::time_point time) {
  std::tm tm = utc_fields(time);
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::string format_log_line(const LogEntry& entry) {
  std::string location;
  if (entry.file && entry.line) location = fmt::format(" ({}:{})", *entry.file, *entry.line);
  return fmt::format("{} [{}] {}: {}{}\n", format_log_time(entry.timestamp),
                     kestrin::log::level_name(entry.level), entry.target, entry.message, location);
}

std::expected<fs::path, std::string> choose_log_path(const fs::path& folder,
                                                     std::string_view date) {
  const std::string stem = fmt::format("{}{}", kPrefix, date);
  fs::path base = folder / fmt::format("{}{}", stem, kExtension);
  std::error_code ec;
  if (!fs::exists(base, ec) || !is_full(base)) return base;
  for (int n = 1; n <= MAX_OVERFLOW_INDEX; ++n) {
    fs::path candidate = folder / fmt::format("{}.{}.log", stem, n);
    if (!fs::exists(candidate, ec) || !is_full(candidate)) return candidate;
  }
  return std::unexpected("Unable to find available log file name");
}

void prune_old_logs(const fs::path& folder) {
  struct Found {
    fs::path path;
    fs::file_time_type modified;
  };
  std::vector<Found> logs;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kPrefix) || !name.ends_with(kExtension)) continue;
    std::error_code meta;
    if (!fs::is_regular_file(it->path(), meta)) continue;
    auto modified = fs::last_write_time(it->path(), meta);
    if (meta) continue;
    logs.push_back({it->path(), modified});
  }
  std::stable_sort(logs.begin(), logs.end(),
                   [](const Found& a, const Found& b) { return a.modified > b.modified; });
  for (size_t i = MAX_LOG_FILES; i < logs.size(); ++i) fs::remove(logs[i].path, ec);
}

void run_log_writer(kestrin::Receiver<LogMessage> receiver, fs::path folder) {
  Writer writer(std::move(folder));
  auto last_flush = Steady::now();
  auto flush_when_due = [&] {
    if (Steady::now() - last_flush >= kFlushInterval) {
      writer.flush();
      last_flush = Steady::now();
    }
  };
  for (;;) {
    auto message = receiver.recv_until(Steady::now() + kReceiveWait);
    if (!message) {
      if (receiver.closed()) break;
      flush_when_due();
      continue;
    }
    if (std::holds_alternative<Shutdown>(*message)) break;
    writer.write(std::get<LogEntry>(*message));
    flush_when_due();
  }
  writer.flush();
}

struct FileLoggerHandle::Impl {
  kestrin::Sender<LogMessage> sender;
  std::mutex writer_mu;
  std::thread writer;
  mutable std::mutex dropped_mu;
  uint64_t dropped = 0;
};

std::expected<std::unique_ptr<FileLoggerHandle>, std::string> FileLoggerHandle::start(
    const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(ec.message());
  auto [sender, receiver] = kestrin::make_channel<LogMessage>(LOG_CHANNEL_CAPACITY);
  auto handle = std::make_unique<FileLoggerHandle>(std::move(sender));
  handle->impl_->writer = std::thread(run_log_writer, std::move(receiver), folder);
  return handle;
}

FileLoggerHandle::FileLoggerHandle(kestrin::Sender<LogMessage> sender)
    : impl_(std::make_unique<Impl>()) {
  impl_->sender = std::move(sender);
}

FileLoggerHandle::~FileLoggerHandle() {
  (void)impl_->sender.try_send(Shutdown{});
  // Released before the wait: when the queue was too full to take the Shutdown, the writer still
  // ends once it has drained the queue and finds no sender left.
  impl_->sender.reset();
  std::lock_guard lock(impl_->writer_mu);
  if (impl_->writer.joinable()) impl_->writer.join();
}

void FileLoggerHandle::submit(LogEntry entry) {
  if (impl_->sender.try_send(std::move(entry))) return;
  std::lock_guard lock(impl_->dropped_mu);
  ++impl_->dropped;
  if (impl_->dropped % 100 == 0) {
    std::string line =
        fmt::format("Warning: {} log messages dropped due to full buffer\n", impl_->dropped);
    (void)std::fwrite(line.data(), 1, line.size(), stderr);
  }
}

uint64_t FileLoggerHandle::dropped_messages() const {
  std::lock_guard lock(impl_->dropped_mu);
  return impl_->dropped;
}

}  // namespace vexora_studio::file_logger
