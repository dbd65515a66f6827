#include "platform/system_info.hpp"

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
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    const char q = v.front();
    v = v.substr(1, v.size() - 2);
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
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
    values[line.substr(0, eq)] = unquote(std::string_view(line).substr(eq + 1));
  }
  auto value = [&](std::string_view key) -> std::string {
    auto it = values.find(key);
    return it == values.end() ? std::string() : it->second;
  };
  if (std::string pretty = value("PRETTY_NAME"); !pretty.empty()) return pretty;
  std::string name = value("NAME");
  if (name.empty()) return std::nullopt;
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
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

}  // namespace kestrin::platform
