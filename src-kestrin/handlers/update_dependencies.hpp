// UpdateDependencies and UpdateDependenciesNoSync: replace the dependency list of a named
// environment with the caller's lines (trimmed, blank lines skipped, nothing else checked), and
// for UpdateDependencies sync the environment afterwards. A failed sync is answered in `error`
// and leaves the new list in place.
//
// Thread-safety: safe from any thread; blocks while uv runs.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "common/status.hpp"
#include "uv_commands/command.hpp"

namespace kestrin::handlers::update_dependencies {

struct UpdateDependenciesArg {
  std::string env_name;
  std::string dependencies;
};
struct UpdateDependenciesResponse {
  std::optional<std::string> error;
};

// The pieces of `text` between line feeds, trimmed, empty ones skipped, in order.
std::vector<std::string> dependency_lines(std::string_view text);

std::expected<UpdateDependenciesResponse, Status> update_dependencies_no_sync(
    const UpdateDependenciesArg& req);
std::expected<UpdateDependenciesResponse, Status> update_dependencies(
    const uv_commands::UvContext& ctx, const UpdateDependenciesArg& req);

}  // namespace kestrin::handlers::update_dependencies
