// The scopes that limit what a granted plug-in command acts on: allow and deny entries of
// "path" patterns (starting with a base-folder variable such as "$HOME", "$APPLOG") and "url"
// patterns. In both, '*' stands for any run of characters, '/' included, and '?' for one.
//
// Thread-safety: plain values; ChosenPaths is safe from any thread.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/paths.hpp"

namespace vexora_studio::desktop {

bool glob_match(std::string_view pattern, std::string_view text);

// A path the user chose in a dialog, which the file commands may act on for the rest of the run
// beside what their scopes allow. Matched as it is, never as a pattern.
struct ChosenPath {
  enum class Kind {
    File,           // the file alone
    Directory,      // the folder and what is directly in it
    DirectoryTree,  // the folder and everything below it
  };
  // Absolute; `path` lexically normal, `real` the same with its links resolved.
  static std::optional<ChosenPath> of(const std::filesystem::path& chosen, Kind kind);

  std::filesystem::path path;
  std::filesystem::path real;
  Kind kind = Kind::File;
};

// The command's own scope joined with its plug-in's global scope, and the paths the user chose
// for the plug-in. A deny entry refuses a chosen path as well.
struct ResolvedScope {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
  std::vector<ChosenPath> chosen;

  // True when an allow entry and no deny entry matches the path. The path must be absolute; it
  // is taken lexically normal, so ".." cannot climb out of an allowed folder. A pattern whose
  // base folder cannot be resolved matches nothing.
  bool allows_path(const std::filesystem::path& path, const PathResolver& resolver) const;
  // As allows_path for a path whose links are resolved: the base folders of the patterns are
  // taken with their links resolved as well.
  bool allows_real_path(const std::filesystem::path& path, const PathResolver& resolver) const;
  // True when an allow entry and no deny entry matches the address. Dot segments of its path are
  // removed first; an address with white space or control characters matches nothing.
  bool allows_url(std::string_view url) const;
};

// The paths the user chose, by plug-in, kept for the rest of the run.
class ChosenPaths {
 public:
  void add(std::string_view plugin, ChosenPath chosen);
  std::vector<ChosenPath> of(std::string_view plugin) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::vector<ChosenPath>, std::less<>> chosen_;  // guarded by mu_
};

}  // namespace vexora_studio::desktop
