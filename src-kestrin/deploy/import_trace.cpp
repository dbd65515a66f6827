/*
 * Runs the scan script's "trace" on the entry and project root and gathers the listed paths into
 * an ordered set, so a path listed twice counts once.
 */
#include "deploy/import_trace.hpp"

namespace kestrin::deploy {

std::expected<TracedModules, std::string> trace_local_modules(
    const ScanContext& ctx, const std::string& project_id, const std::filesystem::path& entry,
    const std::filesystem::path& project_root) {
  auto listed = run_deploy_ast_scan(ctx, project_id, project_root, "trace",
                                    {entry.string(), project_root.string()});
  if (!listed) return std::unexpected(listed.error());
  TracedModules modules;
  for (const auto& path : *listed) modules.emplace(path);
  return modules;
}

}  // namespace kestrin::deploy
