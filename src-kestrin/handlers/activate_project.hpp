// ActivateProject: makes sure the environment of a classic project, data view, research project
// or research session exists. Sessions get no environment of their own: the shared session
// environment is ensured and the session is registered to use it. Names become folders and must
// be one plain path segment; a session's own folder, when given, must lie inside one of the kind
// folders of the application data folder, since deactivation deletes it.
//
// Thread-safety: safe from any thread; blocks while uv runs.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "common/status.hpp"
#include "uv_commands/command.hpp"

namespace kestrin::handlers::activate_project {

struct EnvironmentConfig {
  std::string name;
  int32_t env_type = 0;  // 1 project, 2 data view, 3 research session, 4 research project
  std::optional<std::string> path;
  std::optional<std::string> env_vars;  // not read
};

struct ServiceConnectionInformation {
  std::string host;
  int32_t port = 0;
  std::optional<std::string> name;
};

struct EnvironmentConnectionInformation {
  std::vector<ServiceConnectionInformation> services;  // always empty
};

std::expected<EnvironmentConnectionInformation, Status> activate_project(
    const uv_commands::UvContext& ctx, const EnvironmentConfig& request);

}  // namespace kestrin::handlers::activate_project
