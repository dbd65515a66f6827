// The files of a session folder of the earlier backend, as they become a project's artifacts. In
// such a folder the code files lay side by side, imported each other as top-level modules and
// found their data next to themselves through __file__; in a project they live under `artifacts`,
// the data under `uploads`, and code runs with the project folder as its working directory. The
// listing reads the folder's top level once and gives every readable UTF-8 text file with its
// text rewritten for that layout; the rewrite is a pure text transformation.
//
// The folder is read below a trusted base without following a link at any segment: a link in a
// session folder is never read as a file, so nothing outside the data folder reaches an artifact.
//
// Thread-safety: pure functions and reads of the file system; safe from any thread.
#pragma once

#include <array>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::migrations::session_to_project {

// Top-level entries of a session folder that are the earlier backend's own: never listed,
// patched, converted or moved (exact, case-sensitive names).
inline constexpr std::array<std::string_view, 6> kSkippedSessionEntries = {
    "utils", "app.py", "uv.lock", "logger.py", "preview_utils.py", "_pictrel_warmup.py"};
// The data folders whose paths relative to a code file's folder are rewritten.
inline constexpr std::array<std::string_view, 1> kMigratedDataDirs = {"uploads"};

bool is_skipped_session_entry(std::string_view name);

// One file of a session folder: its name (no folder part) and its patched text.
struct MigratedFile {
  std::string name;
  std::string content;
  bool operator==(const MigratedFile&) const = default;
};

// The session's module names: of the listed names those at least 3 bytes long that end in ".py",
// without that suffix.
std::set<std::string, std::less<>> session_module_names(const std::vector<std::string>& names);

// Imports of sibling modules become imports from `artifacts`, line by line (indent and carriage
// returns kept; a text without such lines comes out byte for byte), and joins of the code file's
// folder with a data folder's quoted name become paths of that name alone.
std::string patch_migrated_session_code(std::string_view text,
                                        const std::set<std::string, std::less<>>& modules);

// The regular files at the top of the folder `folder` below `base`, in the order the system lists
// them, without the skipped entries, "uploads", sub-folders, links, names that are not UTF-8 and
// files that cannot be read as UTF-8 text; each with its patched text. A folder that cannot be
// read gives an empty list.
std::vector<MigratedFile> collect_session_files(const std::filesystem::path& base,
                                                const std::filesystem::path& folder);

}  // namespace kestrin::migrations::session_to_project
