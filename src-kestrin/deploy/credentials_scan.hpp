// The credential key names a package's Python code reads: the literal first arguments of its
// calls of get_credential, as the scan script's "credentials" finds them. Keys built at run time
// are not seen.
//
// Thread-safety: safe from any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <set>
#include <string>

#include "deploy/ast_scan.hpp"

namespace kestrin::deploy {

// The distinct names, or the scan's failure text.
std::expected<std::set<std::string>, std::string> scan_referenced_credentials(
    const ScanContext& ctx, const std::string& project_id,
    const std::filesystem::path& package_dir);

}  // namespace kestrin::deploy
