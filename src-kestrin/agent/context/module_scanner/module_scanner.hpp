// The listing of a project's Python modules that the agent sees in its context: for one module,
// an import line naming its public top-level functions and classes, then each function's
// signature with its docstring, and each class's docstring with its public methods' signatures
// and docstrings. It works on the source text alone: nothing is imported or run. The folder walk
// below reads modules the way the workspace context lists them: the base folder's modules, then
// each subfolder's (one level), only regular files under a size cap, never through a link.
//
// Every scan is linear in the text: a definition's header ends at the next definition line when
// its colon never comes, so no line is read for more than one header.
//
// Thread-safety: pure functions (the definition pattern is compiled once and only read); the
// folder functions read the file system; all are safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::agent::context::module_scanner {

// The module's lines: empty when it has no public top-level definition. `prefix` is empty or
// ends in "." ("artifacts.", "artifacts.lib.").
std::vector<std::string> scan_project_modules(std::string_view source, std::string_view module,
                                              std::string_view prefix);

struct Header {
  std::string text;
  std::size_t last_line = 0;
};
// The text of a definition from the start of line `index` up to its colon at bracket depth 0 (the
// colon left out), lines joined with a space after each; without a colon, up to the line before
// `stop_line` (the next definition line) or the last line.
Header collect_definition_header(const std::vector<std::string_view>& lines, std::size_t index,
                                 std::size_t stop_line);

// "name(params) -> annotation", "self" left out of a method's parameters.
std::string format_signature(std::string_view header, std::string_view name, bool is_method);

// The docstring that opens on the first non-blank line from `index` on, if any.
std::optional<std::string> extract_docstring(const std::vector<std::string_view>& lines,
                                             std::size_t index);

// `prefix` + each line of the docstring; blank lines stay empty.
std::vector<std::string> indent_docstring_lines(std::string_view docstring,
                                                std::string_view prefix);

// --- Reading a project's modules ---

struct ScanLimits {
  // A module file larger than this is passed over.
  std::uint64_t max_file_bytes = 1024 * 1024;
};

// The lines of the modules of one folder, with the prefix they were listed under.
struct FolderModules {
  std::filesystem::path folder;
  std::string prefix;
  std::vector<std::string> lines;
};

// Module file names of a folder: regular files (not links) whose names end in ".py" and do not
// begin with "_", in ascending code-point order.
std::vector<std::string> module_file_names(const std::filesystem::path& folder);
// Subfolders that hold listed modules: real folders (not links) whose names begin neither with
// "." nor with "__" and are none of "utils", "uploads", "__pycache__", "node_modules", sorted.
std::vector<std::string> module_subfolder_names(const std::filesystem::path& folder);
// A module's text: none when it is not a regular file, is too large, cannot be read, or is not
// valid UTF-8.
std::optional<std::string> read_module_source(const std::filesystem::path& file,
                                              const ScanLimits& limits = {});

// The base folder's modules first, then each subfolder's with the prefix extended by the
// folder's name and "."; empty when the base folder cannot be read. Folders whose modules give no
// line are still listed (with no lines), so that a caller can add their file listings.
std::vector<FolderModules> scan_module_tree(const std::filesystem::path& base,
                                            std::string_view prefix, const ScanLimits& limits = {});

}  // namespace kestrin::agent::context::module_scanner
