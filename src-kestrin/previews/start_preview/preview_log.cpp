/*
 * Writes the output of a preview process to a log file and serves the newest part of that file.
 * PreviewLog::open empties the file and writes a start line; read_preview_output then splits a
 * pipe into lines and passes the valid UTF-8 ones to write_line, which stamps them, checks them
 * against the cap and appends them under the mutex. Writes are placed at size_, kept in memory,
 * and not at the file's own position. read_preview_log works from the path alone, with its own
 * descriptor, so it needs no PreviewLog object and still works after the process has ended.
 */
#include "previews/start_preview/preview_log.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <system_error>
#include <utility>

#include "common/logging.hpp"
#include "common/utf8.hpp"
#include "platform/pipe_lines.hpp"

namespace kestrin::previews::start_preview {

namespace {

constexpr std::string_view kPreviewLogTarget = "kestrin::handlers::start_preview";

std::string system_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Goes on after short writes and interrupted calls. On false, some of the bytes may already be in
// the file.
bool pwrite_all(int fd, std::string_view bytes, uint64_t offset) {
  while (!bytes.empty()) {
    ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

// Up to `max` bytes from `offset`.
std::string pread_some(int fd, uint64_t offset, uint64_t max) {
  // The buffer is allocated at the full `max` up front, so callers bound `max` first. The final
  // resize drops the part that an early end of file or an error left unfilled.
  std::string out(max, '\0');
  size_t got = 0;
  while (got < max) {
    ssize_t n = ::pread(fd, out.data() + got, max - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

// `head` without a last character the cut split: the bytes after the last lead byte, when that
// byte starts a longer sequence than the bytes left.
std::string_view without_split_character(std::string_view head) {
  // Three bytes are enough to look at: the longest UTF-8 character has four, so a split one leaves
  // at most three behind.
  const size_t back = std::min<size_t>(head.size(), 3);
  for (size_t i = 1; i <= back; ++i) {
    const auto b = static_cast<unsigned char>(head[head.size() - i]);
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte
    const size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    // For a head ending in E2 82, the loop skips 82 and finds E2 at i = 2. That lead byte needs 3
    // bytes, more than the 2 present, so both are dropped. With E2 82 AC the lead is at i = 3,
    // nothing is missing and the head stays whole.
    return need > i ? head.substr(0, head.size() - i) : head;
  }
  return head;
}

}  // namespace

// The id becomes a folder name as it stands, so it must be a single path segment;
// start_preview_internal checks this before it builds the path.
std::filesystem::path preview_log_path(const std::filesystem::path& app_data,
                                       std::string_view env_id) {
  return app_data / kPreviewLogsFolder / std::string(env_id) / kPreviewLogFile;
}

std::string log_time_stamp() {
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  localtime_r(&t, &tm);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
  return when;
}

std::expected<std::shared_ptr<PreviewLog>, std::string> PreviewLog::open(
    const std::filesystem::path& path, std::string_view env_id, uint16_t port, uint64_t cap) {
  // O_CLOEXEC keeps child processes from inheriting the descriptor, and mode 0600 gives a newly
  // created log to its owner alone.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(system_text(errno));
  // The constructor is private, so std::make_shared could not call it.
  std::shared_ptr<PreviewLog> log(new PreviewLog(platform::UniqueFd(fd), cap));
  std::lock_guard lock(log->mu_);
  // Kept as a member because shrink_locked writes this same line again, with its first time stamp,
  // after emptying the file.
  log->first_line_ = fmt::format("[{}] Preview started for project {} on port {}\n",
                                 log_time_stamp(), env_id, port);
  log->append_locked(log->first_line_);
  return log;
}

void PreviewLog::write_line(std::string_view line) {
  // The stamp is taken before the lock, which keeps formatting outside it; lines from the two
  // readers can therefore land slightly out of stamp order.
  std::string bytes = fmt::format("[{}] {}\n", log_time_stamp(), line);
  std::lock_guard lock(mu_);
  if (size_ + bytes.size() > cap_) shrink_locked();
  // A line longer than the whole cap keeps its beginning only.
  if (size_ + bytes.size() > cap_) {
    // One byte is held back for the line feed that the cut removes. With a cap of 100 and 40 bytes
    // in the file, room is 59, and 40 + 59 + 1 gives exactly 100.
    const uint64_t room = cap_ > size_ + 1 ? cap_ - size_ - 1 : 0;
    bytes = std::string(utf8::cut_bytes(bytes, room)) + "\n";
  }
  append_locked(bytes);
}

void PreviewLog::append_locked(std::string_view bytes) {
  // The caller holds mu_. After a failed write size_ stays put, so the next write starts at the
  // same offset and covers any partial bytes.
  if (pwrite_all(fd_.get(), bytes, size_)) size_ += bytes.size();
}

// Keeps the start line and the newest lines that fill half the cap.
void PreviewLog::shrink_locked() {
  const uint64_t keep = cap_ / 2 > first_line_.size() ? cap_ / 2 - first_line_.size() : 0;
  std::string tail;
  if (keep > 0 && size_ > first_line_.size()) {
    const uint64_t body = size_ - first_line_.size();
    const uint64_t take = std::min(keep, body);
    tail = pread_some(fd_.get(), size_ - take, take);
    if (take < body) {
      auto nl = tail.find('\n');
      tail = nl == std::string::npos ? std::string() : tail.substr(nl + 1);
    }
  }
  // When the file cannot be emptied, size_ is left alone so that it still matches the bytes on
  // disk.
  if (::ftruncate(fd_.get(), 0) != 0) return;
  size_ = 0;
  append_locked(first_line_);
  append_locked(tail);
}

void read_preview_output(const std::shared_ptr<PreviewLog>& log, platform::UniqueFd pipe,
                         std::stop_token st) {
  bool cut = false;
  bool noted = false;
  platform::PipeLineLimits limits;
  // The hook and the line callback share `cut`: the hook sets it and the next line clears it, so
  // only a line that was cut has its end trimmed. `noted` holds the warning to one for each
  // stream.
  limits.on_cut = [&] {
    cut = true;
    if (noted) return;
    noted = true;
    log::warn(kPreviewLogTarget,
              "A line of a preview's output was longer than {} bytes: its first {} bytes are "
              "kept and the rest is dropped (later long lines of this stream are cut without "
              "a note)",
              limits.max_line, limits.max_line);
  };
  platform::read_pipe_lines(
      pipe, std::move(st),
      [&](std::string_view line) {
        // A cut can fall inside a character: the head ends before it.
        if (std::exchange(cut, false)) line = without_split_character(line);
        if (utf8::is_valid(line)) log->write_line(line);
        // Returned for skipped lines too, so one invalid line does not end the reading.
        return true;
      },
      limits);
}

std::expected<std::string, std::string> read_preview_log(const std::filesystem::path& app_data,
                                                         std::string_view env_id,
                                                         uint64_t max_bytes) {
  const auto path = preview_log_path(app_data, env_id);
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) {
    // No file means that no preview has been started, which callers get as an empty log and not as
    // an error.
    if (errno == ENOENT) return std::string();
    return std::unexpected(system_text(errno));
  }
  platform::UniqueFd fd(raw);
  struct stat sb {};
  if (::fstat(fd.get(), &sb) != 0) return std::unexpected(system_text(errno));
  const uint64_t size = static_cast<uint64_t>(sb.st_size);
  const uint64_t take = std::min(size, max_bytes);
  std::string text = pread_some(fd.get(), size - take, take);
  // A cut can land inside a line or even inside a character. Dropping everything up to the first
  // line feed removes both before the UTF-8 check below; a tail without a line feed becomes empty.
  if (take < size) {
    auto nl = text.find('\n');
    text = nl == std::string::npos ? std::string() : text.substr(nl + 1);
  }
  if (!utf8::is_valid(text))
    return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return text;
}

}  // namespace kestrin::previews::start_preview
