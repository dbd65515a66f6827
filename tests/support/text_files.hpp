// A file's bytes read whole, a file written whole with its folders made, and everything a folder
// holds, for fixtures and for tests that check that nothing in a folder changed.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::test {

// The file's bytes; empty when it cannot be read.
inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_text(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Every entry below `folder` by its path there: a file's bytes, "<folder>" for a folder, "-> " and
// the target for a link, "<other>" for anything else.
inline std::map<std::string, std::string> folder_contents(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().lexically_relative(folder).string();
    const auto status = it->symlink_status(ec);
    if (fs::is_symlink(status)) {
      out[name] = "-> " + fs::read_symlink(it->path(), ec).string();
    } else if (fs::is_directory(status)) {
      out[name] = "<folder>";
    } else if (fs::is_regular_file(status)) {
      out[name] = read_text(it->path());
    } else {
      out[name] = "<other>";
    }
  }
  return out;
}

// The names of the entries that `after` holds otherwise than `before` (changed, added or gone).
inline std::vector<std::string> changed_entries(const std::map<std::string, std::string>& before,
                                                const std::map<std::string, std::string>& after) {
  std::vector<std::string> out;
  for (const auto& [name, value] : before) {
    auto it = after.find(name);
    if (it == after.end() || it->second != value) out.push_back(name);
  }
  for (const auto& [name, value] : after) {
    if (!before.contains(name)) out.push_back(name);
  }
  return out;
}

}  // namespace kestrin::test
