// The pieces every reader and writer of an environment's dependency list combines: the
// pyproject document (the whole file parsed into a TOML table; comments and layout are not part
// of it, keys are held in byte order), the list itself (the string items of
// [project].dependencies), the normal form of package names, the listing text reported after an
// install or removal, and the package versions a uv.lock records.
//
// Thread-safety: pure functions on values.
#pragma once

#include <toml++/toml.h>

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrin::environments {

using PyprojectDocument = toml::table;

// The reader's message on failure.
std::expected<PyprojectDocument, std::string> parse_toml_document(std::string_view text);
// Keys in byte order, arrays on one line.
std::expected<std::string, std::string> serialize_toml_document(const PyprojectDocument& doc);

// The string items of [project].dependencies in order; empty when a level is missing or of
// another type.
std::vector<std::string> read_project_dependencies(const PyprojectDocument& doc);
// Replaces [project].dependencies; "pyproject.toml is missing a [project] section" when the
// document has no [project] table (the document is then unchanged).
std::expected<void, std::string> set_project_dependencies(PyprojectDocument& doc,
                                                          const std::vector<std::string>& deps);

// The package a requirement names: the text before an at sign, cut at the first of
// ! ; < = > [ ~, trimmed, lower-cased, with every run of - _ . made one hyphen.
std::string normalize_package_name(std::string_view requirement);

// "Installed. Current dependencies:" (install), "Removed. Current dependencies:" (remove) or
// "Current dependencies:", a line feed, then the entries one per line or "(no dependencies)".
std::string format_dependency_listing(std::string_view action,
                                      const std::vector<std::string>& deps);

// The (name, version) pairs of the top-level "package" tables of a uv.lock text that hold both
// as strings, in file order; nothing for text that is not TOML or has no "package" array.
std::vector<std::pair<std::string, std::string>> read_uv_lock_packages(std::string_view text);

}  // namespace kestrin::environments
