// ListDependencies: the dependency list of a named environment, one requirement per line.
//
// Thread-safety: safe from any thread.
#pragma once

#include <expected>
#include <string>

#include "common/status.hpp"

namespace kestrin::handlers::list_dependencies {

struct ListDependenciesArg {
  std::string env_name;
};
struct ListDependenciesResponse {
  std::string dependencies;
};

std::expected<ListDependenciesResponse, Status> list_dependencies(const ListDependenciesArg& req);

}  // namespace kestrin::handlers::list_dependencies
