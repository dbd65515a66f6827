#include "handlers/update_env_vars.hpp"

#include <fmt/format.h>

#include "utils/methods.hpp"

namespace kestrin::handlers::update_env_vars {

std::expected<Environment, Status> update_env_vars(const EnvVarsUpdate& req) {
  auto stopped = utils::kill_environment_processes(req.env_name);
  // Stopping never succeeds here; what would follow it has nothing to act on.
  std::string reason = stopped ? std::string("No running services were stopped") : stopped.error();
  return std::unexpected(
      Status::internal(fmt::format("Failed to update environment variables: {}", reason)));
}

}  // namespace kestrin::handlers::update_env_vars
