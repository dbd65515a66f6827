#include "environments/sync_venv.hpp"

#include <fmt/format.h>

#include "common/logging.hpp"
#include "common/utf8.hpp"
#include "environments/create_env.hpp"
#include "environments/shared_session_venv.hpp"
#include "environments/templates.hpp"
#include "utils/global_state.hpp"
#include "uv_commands/ssl_fallback.hpp"

namespace kestrin::environments {

std::expected<void, std::string> sync_venv(const uv_commands::UvContext& ctx,
                                           const std::string& env_name) {
  auto folder = get_env_path(env_name);
  if (!folder)
    return std::unexpected(fmt::format("Environment '{}' not found in metadata", env_name));
  point_environment_at_studio_wheels(*folder);
  std::vector<std::string> args = uv_sync_args(*folder);
  args.push_back("--find-links");
  args.push_back(find_links_folder(utils::global_resources_path()));
  auto run = uv_commands::run_uv_command_with_ssl_fallback(ctx, "sync", args, env_name);
  if (!run) {
    return std::unexpected(
        fmt::format("Failed to sync environment '{}': {}", env_name, run.error().message));
  }
  if (!run->succeeded()) {
    std::string code = run->exit_code ? fmt::format("Some({})", *run->exit_code) : "None";
    return std::unexpected(fmt::format("Failed to sync environment '{}', exit code: {}, stderr: {}",
                                       env_name, code, utf8::repair(run->err.bytes)));
  }
  log::info("kestrin::environments::sync_venv", "Successfully synced environment: {}", env_name);
  return {};
}

}  // namespace kestrin::environments
