/*
 * Reads facts about the machine from uname, an os-release file, /proc and statvfs. The readers do
 * not depend on each other and keep nothing between calls. A source that cannot be read leaves its
 * optional empty or its fields at their defaults, so one gap does not spoil the rest of a
 * snapshot.
 */
#include "platform/system_info.hpp"

#include <sys/statvfs.h>
#include <sys/utsname.h>

#include <fstream>
#include <map>

namespace kestrin::platform {

namespace fs = std::filesystem;

std::optional<std::string> kernel_release() {
  struct utsname u {};
  if (::uname(&u) != 0 || u.release[0] == '\0') return std::nullopt;
  return std::string(u.release);
}

namespace {

// os-release values may be quoted with single or double quotes, with backslash escapes inside
// double quotes.
std::string unquote(std::string_view v) {
  // The size test keeps a lone quote character from counting as both the opening and the closing
  // one.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    const char q = v.front();
    v = v.substr(1, v.size() - 2);
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
      // Skips the backslash so that the character after it is taken literally; a backslash at the
      // very end is kept.
      if (q == '"' && v[i] == '\\' && i + 1 < v.size()) ++i;
      out += v[i];
    }
    return out;
  }
  return std::string(v);
}

}  // namespace

std::optional<std::string> distribution_name(const fs::path& os_release) {
  std::ifstream in(os_release);
  if (!in) return std::nullopt;
  std::map<std::string, std::string, std::less<>> values;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line.front() == '#') continue;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    // Splits at the first '=', so a value may contain more of them. A key that occurs twice keeps
    // its last value.
    values[line.substr(0, eq)] = unquote(std::string_view(line).substr(eq + 1));
  }
  auto value = [&](std::string_view key) -> std::string {
    auto it = values.find(key);
    return it == values.end() ? std::string() : it->second;
  };
  if (std::string pretty = value("PRETTY_NAME"); !pretty.empty()) return pretty;
  std::string name = value("NAME");
  if (name.empty()) return std::nullopt;
  // NAME="Debian GNU/Linux" with VERSION_ID="12" gives "Debian GNU/Linux 12"; without a version
  // the name stands alone.
  if (std::string version = value("VERSION_ID"); !version.empty()) name += " " + version;
  return name;
}

std::vector<fs::path> system_library_dirs() {
  return {"/lib/x86_64-linux-gnu",
          "/usr/lib/x86_64-linux-gnu",
          "/lib64",
          "/usr/lib64",
          "/lib",
          "/usr/lib",
          "/usr/local/lib"};
}

std::optional<fs::path> find_system_library(std::string_view file_name,
                                            const std::vector<fs::path>& dirs) {
  for (const auto& dir : dirs) {
    fs::path candidate = dir / file_name;
    std::error_code ec;
    // With the error code, a folder that is missing or unreadable counts as not holding the file,
    // and the search goes on.
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

SystemSnapshot system_snapshot() {
  SystemSnapshot snap;
  {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      // Cuts the padding before the colon: in "model name\t: X" the colon is at 11 and the last
      // non-blank at 9, so the key is the first 10 characters. The value starts two past the
      // colon, after the blank.
      std::string key = line.substr(0, line.find_last_not_of(" \t", colon - 1) + 1);
      std::string value = colon + 2 <= line.size() ? line.substr(colon + 2) : std::string();
      if (key == "processor") {
        // Each "processor" line opens a new entry, and the fields that follow fill the newest one.
        snap.processors.emplace_back();
      } else if (!snap.processors.empty() && key == "model name") {
        snap.processors.back().brand = value;
      } else if (!snap.processors.empty() && key == "cpu MHz") {
        try {
          // "2400.123" becomes 2400; text that is no number leaves the frequency at 0.
          snap.processors.back().frequency_mhz = static_cast<uint64_t>(std::stod(value));
        } catch (const std::exception&) {
        }
      }
    }
  }
  {
    std::ifstream in("/proc/meminfo");
    std::string key;
    uint64_t kib = 0;
    std::string unit;
    while (in >> key >> kib) {
      // Consumes the rest of the line, with or without a unit, so that the next read starts at a
      // key.
      std::getline(in, unit);
      if (key == "MemTotal:") snap.total_memory_bytes = kib * 1024;
      if (key == "MemAvailable:") snap.available_memory_bytes = kib * 1024;
    }
  }
  struct statvfs vfs {};
  if (::statvfs("/", &vfs) == 0) {
    // The kind would need the block device behind the mount; not told here.
    snap.disk = DiskInfo{"/", uint64_t{vfs.f_blocks} * vfs.f_frsize,
                         uint64_t{vfs.f_bavail} * vfs.f_frsize, "Unknown"};
  }
  return snap;
}

}  // namespace kestrin::platform
