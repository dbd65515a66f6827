/*
 * Runs the scan script's "credentials" subcommand with the package folder as both working folder
 * and argument, and collapses repeated names into a sorted set.
 */
#include "deploy/credentials_scan.hpp"

namespace kestrin::deploy {

std::expected<std::set<std::string>, std::string> scan_referenced_credentials(
    const ScanContext& ctx, const std::string& project_id,
    const std::filesystem::path& package_dir) {
  auto listed =
      run_deploy_ast_scan(ctx, project_id, package_dir, "credentials", {package_dir.string()});
  if (!listed) return std::unexpected(listed.error());
  return std::set<std::string>(listed->begin(), listed->end());
}

}  // namespace kestrin::deploy
