#include "utils/methods.hpp"

#include <fmt/format.h>

#include "common/app_data.hpp"
#include "common/logging.hpp"
#include "metadata/loader.hpp"
#include "metadata/store.hpp"

namespace kestrin::utils {

std::expected<void, std::string> kill_environment_processes(const std::string& env_name) {
  constexpr std::string_view kTarget = "kestrin::utils::methods";
  log::info(kTarget, "killing all processes in environment {}", env_name);
  auto data = metadata::load_metadata(app_data_path());
  if (!data) {
    return std::unexpected(
        fmt::format("Failed to load environment data: {}", data.error().display()));
  }
  auto it = data->environments.find(env_name);
  if (it == data->environments.end()) {
    std::string reason = fmt::format("Environment not found: {}", env_name);
    log::error(kTarget, "{}", reason);
    return std::unexpected(reason);
  }
  if (!it->second.services) {
    std::string reason = fmt::format("No services defined for environment {}", env_name);
    log::error(kTarget, "{}", reason);
    return std::unexpected(reason);
  }
  if (it->second.services->empty()) {
    return std::unexpected(fmt::format("No services found for environment {}", env_name));
  }
  for (const auto& service : *it->second.services) {
    if (service.pid) return std::unexpected(std::string("Not implemented in Windows."));
  }
  auto written = metadata::capture_fault([&] { metadata::write_env_metadata(*data); });
  if (!written) log::error(kTarget, "Failed to write environment data: {}", written.error().what());
  return std::unexpected(
      fmt::format("No running services with PIDs found for environment {}", env_name));
}

}  // namespace kestrin::utils
