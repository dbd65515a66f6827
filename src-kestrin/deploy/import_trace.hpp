// The local modules an app's entry reaches through its imports, as the scan script's "trace"
// finds them in the project's environment. Paths come back absolute and resolved, so that a
// member test compares them with the canonical paths of the files copied into a package.
//
// Thread-safety: safe from any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <set>
#include <string>

#include "deploy/ast_scan.hpp"

namespace kestrin::deploy {

// Paths compared component by component, exactly.
using TracedModules = std::set<std::filesystem::path>;

// The files reached from `entry` (itself among them) below `project_root`, both canonical; or
// the scan's failure text.
std::expected<TracedModules, std::string> trace_local_modules(
    const ScanContext& ctx, const std::string& project_id, const std::filesystem::path& entry,
    const std::filesystem::path& project_root);

}  // namespace kestrin::deploy
