#include "utils/methods.hpp"

#include <fmt/format.h>

#include "common/app_data.hpp"
#include "common/logging.hpp"
#include "metadata/store.hpp"

namespace kestrin::utils {

std::expected<void, std::string> kill_environment_processes(const std::string& env_name) {
  constexpr std::string_view kTarget = "kestrin::utils::methods";
  log::info(kTarget, "killing all processes in environment {}", env_name);
  // The entry is read and judged under the file's lock, and the file is never written: there is
  // no process to stop on this system, so nothing of the entry changes, and a rewrite from a copy
  // would undo what another writer changed meanwhile.
  std::optional<std::string> reason;
  auto looked = metadata::capture_fault([&] {
    return metadata::try_update_environment(env_name, [&](metadata::EnvDetails& details) {
      if (!details.services) {
        reason = fmt::format("No services defined for environment {}", env_name);
        log::error(kTarget, "{}", *reason);
      } else if (details.services->empty()) {
        reason = fmt::format("No services found for environment {}", env_name);
      } else {
        bool with_pid = false;
        for (const auto& service : *details.services) with_pid = with_pid || service.pid;
        reason = with_pid ? std::string("Not implemented in Windows.")
                          : fmt::format("No running services with PIDs found for environment {}",
                                        env_name);
      }
      return false;
    });
  });
  if (!looked) {
    return std::unexpected(
        fmt::format("Failed to load environment data: {}", looked.error().what()));
  }
  if (*looked == metadata::WriteOutcome::LockTimedOut) {
    return std::unexpected(
        std::string("Failed to load environment data: the environment metadata file is busy"));
  }
  if (!reason) {
    std::string missing = fmt::format("Environment not found: {}", env_name);
    log::error(kTarget, "{}", missing);
    return std::unexpected(missing);
  }
  return std::unexpected(*reason);
}

}  // namespace kestrin::utils
