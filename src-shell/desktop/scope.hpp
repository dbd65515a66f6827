// The scopes that limit what a granted plug-in command acts on: allow and deny entries of
// "path" patterns (starting with a base-folder variable such as "$HOME", "$APPLOG") and "url"
// patterns. In both, '*' stands for any run of characters, '/' included, and '?' for one.
//
// Thread-safety: plain values.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "desktop/paths.hpp"

namespace vexora_studio::desktop {

bool glob_match(std::string_view pattern, std::string_view text);

// The command's own scope joined with its plug-in's global scope.
struct ResolvedScope {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;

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

}  // namespace vexora_studio::desktop
