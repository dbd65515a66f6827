// The studio's own wheel folder among the find-links of an environment's pyproject.toml. The
// studio's packages are on no index, so every environment the studio makes names that folder,
// and it moves with the studio (another installation folder, a rebuilt tree); a file that still
// names the folder it had when the environment was made then makes uv refuse every sync and
// install in it. Such entries go and the current folder comes in; URLs, local folders that are
// there and everything else in the file stay.
//
// Thread-safety: plain functions; point_at_studio_wheels reads and rewrites one file, so callers
// that may change the same file at the same time serialise themselves (a project's lock).
#pragma once

#include <toml++/toml.h>

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace kestrin::environments {

// The [tool.uv] table of the document, made when missing; "[tool] is not a table" or
// "[tool.uv] is not a table" when a level is of another kind.
std::expected<toml::table*, std::string> tool_uv_table(toml::table& doc);

struct FindLinksRepair {
  std::vector<std::string> dropped;  // entries that name nothing on this machine
  bool added_studio = false;         // the studio's current folder was added
  bool changed() const { return !dropped.empty() || added_studio; }
};

// Which entries go, and when the studio's current folder comes in.
enum class FindLinksRepairMode {
  // A migrated classic file: every local entry that names nothing here (the classic
  // installation's folders) goes, and the studio's folder is always named.
  Migration,
  // A file of an environment the studio made: an entry that names nothing here and has the form
  // of the studio's folder (its last segment "resources", as the templates write it) goes, and
  // the studio's folder comes in its place; the user's own sources, there or not, stay.
  Environment,
};

// Drops from [tool.uv].find-links the entries that `mode` names (a relative one is read against
// `base`, the environment's folder, as uv reads it) and adds the studio's current folder when it
// is missing and `mode` asks for it; nothing without a current folder. The document is changed
// only when the result says so. "[tool.uv.find-links] is not an array" or "... holds a
// non-string item" (or a level that is no table) leaves it as it was.
std::expected<FindLinksRepair, std::string> repair_find_links(toml::table& doc,
                                                              const std::filesystem::path& base,
                                                              FindLinksRepairMode mode);

// Brings the pyproject.toml of the environment in `folder` to the studio's current wheel folder
// before uv runs there (FindLinksRepairMode::Environment): a file that needs nothing, or a folder
// without one, is left byte for byte; a changed one is written whole again (comments and layout
// go, every value stays). Whether it was rewritten, or the text of why it could not be read,
// parsed or written (the file is then as it was).
std::expected<bool, std::string> point_at_studio_wheels(const std::filesystem::path& folder);

}  // namespace kestrin::environments
