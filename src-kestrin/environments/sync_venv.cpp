/*
 * Runs uv sync in a registered environment, and runs it again before code is started there when
 * the last step was cut short. sync_venv does the work: look up the folder, repair its file, run
 * uv, turn a failure into text. finish_cut_sync decides whether that is needed and who does it,
 * the shared environment's own routine or sync_venv under the project's lock.
 */
#include "environments/sync_venv.hpp"

#include <fmt/format.h>

#include "common/logging.hpp"
#include "common/utf8.hpp"
#include "environments/create_env.hpp"
#include "environments/interrupted_sync.hpp"
#include "environments/project_dependencies.hpp"
#include "environments/shared_session_venv.hpp"
#include "environments/templates.hpp"
#include "metadata/store.hpp"
#include "utils/global_state.hpp"
#include "uv_commands/ssl_fallback.hpp"

namespace kestrin::environments {
namespace {

constexpr std::string_view kSyncVenvTarget = "kestrin::environments::sync_venv";

}  // namespace

std::expected<void, std::string> sync_venv(const uv_commands::UvContext& ctx,
                                           const std::string& env_name) {
  auto folder = get_env_path(env_name);
  // None also when the metadata file could not be read; the log tells the two cases apart.
  if (!folder)
    return std::unexpected(fmt::format("Environment '{}' not found in metadata", env_name));
  // Before the run, since uv refuses to sync a file whose find-links names a missing folder.
  point_environment_at_studio_wheels(*folder);
  std::vector<std::string> args = uv_sync_args(*folder);
  // Given here as well because the repair leaves a list without the studio's folder alone when it
  // drops nothing.
  args.push_back("--find-links");
  args.push_back(find_links_folder(utils::global_resources_path()));
  auto run = run_marked_sync(ctx, *folder, env_name, std::move(args));
  if (!run) {
    return std::unexpected(
        fmt::format("Failed to sync environment '{}': {}", env_name, run.error().message));
  }
  if (!run->succeeded()) {
    // Exit code 2 reads "Some(2)"; "None" means the process ended without one. The stderr bytes
    // may be cut or not UTF-8, hence the repair.
    std::string code = run->exit_code ? fmt::format("Some({})", *run->exit_code) : "None";
    return std::unexpected(fmt::format("Failed to sync environment '{}', exit code: {}, stderr: {}",
                                       env_name, code, utf8::repair(run->err.bytes)));
  }
  log::info(kSyncVenvTarget, "Successfully synced environment: {}", env_name);
  return {};
}

std::expected<void, std::string> finish_cut_sync(const uv_commands::UvContext& ctx,
                                                 const std::string& name,
                                                 const std::filesystem::path& venv_dir) {
  // A step of this process running there (a redo of a cut sync, an install) may be reinstalling
  // what the code imports.
  if (uv_step_running(venv_dir)) {
    log::info(kSyncVenvTarget,
              "A uv step is changing environment {}; the code waits for it to end before it runs",
              name);
    if (!wait_for_uv_steps(venv_dir, ctx.stop)) return {};
  }
  // Checked after the wait, as the step waited for may have completed the packages. Metadata is
  // read only past this point.
  if (!interrupted_uv_step(venv_dir)) return {};
  auto data = metadata::capture_fault([] { return metadata::read_env_metadata_shared(); });
  if (!data) return std::unexpected(std::string(data.error().what()));
  auto it = (*data)->environments.find(name);
  // An unregistered name has nothing to sync; sync_venv would report it as an error.
  if (it == (*data)->environments.end()) return {};
  if (it->second.env_type == EnvType::ResearchSession) {
    // No project lock is taken on this branch: ensuring works under the creation lock.
    if (auto ensured = ensure_shared_session_venv(ctx, false); !ensured) {
      return std::unexpected(ensured.error().message);
    }
    return {};
  }
  if (it->second.path.empty()) return {};
  // `hold` lives to the end of the function, so sync_venv below runs under the lock.
  auto hold = wait_for_project_dependency_lock(name, ctx.stop);
  // An install that held the lock may have synced it meanwhile.
  if (!hold || !interrupted_uv_step(venv_dir)) return {};
  log::info(kSyncVenvTarget,
            "The last uv step in environment {} did not finish; it is synced again before it is "
            "used",
            name);
  return sync_venv(ctx, name);
}

}  // namespace kestrin::environments
