#include "platform/process_info.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace kestrin::platform {

uint32_t current_pid() { return static_cast<uint32_t>(::getpid()); }

std::optional<std::filesystem::path> process_executable(uint32_t pid) {
  if (pid == 0 || pid > INT_MAX) return std::nullopt;
  std::error_code ec;
  auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec || target.empty()) return std::nullopt;
  return target;
}

bool parse_process_stat(const char* text, size_t size, ProcessStat& out) {
  // The command name, in parentheses, may hold blanks and parentheses of its own: the fields
  // start after the last ')'.
  size_t close = size;
  for (size_t i = size; i > 0; --i) {
    if (text[i - 1] == ')') {
      close = i - 1;
      break;
    }
  }
  if (close == size) return false;
  // Fields from the state on (field 3): ppid is field 4, pgrp field 5, starttime field 22.
  int field = 2;
  uint64_t value = 0;
  bool in_number = false;
  for (size_t i = close + 1; i < size; ++i) {
    char c = text[i];
    if (c == ' ' || c == '\n') {
      if (in_number) {
        if (field == 4) out.parent = static_cast<int64_t>(value);
        if (field == 5) out.group = static_cast<int64_t>(value);
        if (field == 22) {
          out.start_time = value;
          return true;
        }
      }
      in_number = false;
      continue;
    }
    if (!in_number) {
      ++field;
      in_number = true;
      value = 0;
      if (field == 3) {
        out.state = c;
        continue;
      }
    }
    if (c >= '0' && c <= '9') value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (in_number && field == 22) {
    out.start_time = value;
    return true;
  }
  return false;
}

std::optional<ProcessStat> read_process_stat(uint32_t pid) {
  if (pid < 1 || pid > static_cast<uint32_t>(INT_MAX)) return std::nullopt;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!stat || !std::getline(stat, line)) return std::nullopt;
  ProcessStat out;
  if (!parse_process_stat(line.data(), line.size(), out)) return std::nullopt;
  return out;
}

std::optional<uint64_t> resident_memory_bytes(uint32_t pid) {
  if (pid < 1 || pid > static_cast<uint32_t>(INT_MAX)) return std::nullopt;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  constexpr std::string_view kResidentField = "VmRSS:";
  for (std::string line; status && std::getline(status, line);) {
    if (!line.starts_with(kResidentField)) continue;
    // "VmRSS:     1234 kB"
    const uint64_t kib = std::strtoull(line.c_str() + kResidentField.size(), nullptr, 10);
    return kib * 1024;
  }
  return std::nullopt;
}

bool process_exists(uint32_t pid) {
  if (pid < 1 || pid > static_cast<uint32_t>(INT_MAX)) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (stat) {
    std::string line;
    std::getline(stat, line);
    // The state follows the command name, which is in parentheses and may hold blanks.
    size_t close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size()) {
      char state = line[close + 2];
      return state != 'Z' && state != 'X';
    }
    return true;
  }
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;
}

bool left_by_ended_process(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return false;
  std::string_view rest = name.substr(prefix.size());
  uint32_t pid = 0;
  auto [end, err] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
  const bool named =
      err == std::errc() && end != rest.data() && end < rest.data() + rest.size() && *end == '-';
  if (!named) return true;
  return pid != current_pid() && !process_exists(pid);
}

namespace {

// Removes the entries of one kind directly in `dir` whose names `picked` takes.
template <typename Picked>
size_t remove_entries(const std::filesystem::path& dir, EntryKind kind, const Picked& picked) {
  namespace fs = std::filesystem;
  size_t removed = 0;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code sec;
    const fs::file_status status = it->symlink_status(sec);
    if (sec) continue;
    const bool wanted =
        kind == EntryKind::File ? fs::is_regular_file(status) : fs::is_directory(status);
    if (!wanted || !picked(it->path().filename().string())) continue;
    std::error_code rec;
    // remove_all removes links inside a folder as links; it does not follow them.
    const bool gone = kind == EntryKind::File ? fs::remove(it->path(), rec)
                                              : fs::remove_all(it->path(), rec) > 0 && !rec;
    if (gone) ++removed;
  }
  return removed;
}

}  // namespace

size_t remove_left_by_ended_processes(const std::filesystem::path& dir, std::string_view prefix,
                                      EntryKind kind) {
  return remove_entries(
      dir, kind, [&](const std::string& name) { return left_by_ended_process(name, prefix); });
}

size_t remove_entries_named(const std::filesystem::path& dir, std::string_view prefix,
                            EntryKind kind) {
  return remove_entries(dir, kind,
                        [&](const std::string& name) { return name.starts_with(prefix); });
}

size_t open_descriptor_count() {
  std::error_code ec;
  size_t n = 0;
  std::filesystem::directory_iterator it("/proc/self/fd", ec);
  if (ec) return 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    ++n;
  }
  return n;
}

uint64_t raise_descriptor_limit() {
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur < lim.rlim_max) {
    struct rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return lim.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(lim.rlim_cur);
}

}  // namespace kestrin::platform
