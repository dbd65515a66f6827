/*
 * Reads a named environment's pyproject.toml and joins its dependencies into one text; a failed
 * read puts the full error on stderr and only its message in the returned status.
 */
#include "handlers/list_dependencies.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "environments/project_dependencies.hpp"

namespace kestrin::handlers::list_dependencies {

std::expected<ListDependenciesResponse, Status> list_dependencies(const ListDependenciesArg& req) {
  std::fprintf(stderr, "fetching dependencies for: %s\n", req.env_name.c_str());
  auto doc = environments::read_pyproject_for_env(req.env_name);
  if (!doc) {
    std::fprintf(stderr, "Error reading pyproject.toml: %s\n", doc.error().debug().c_str());
    return std::unexpected(
        Status::internal(fmt::format("Failed to read pyproject.toml: {}", doc.error().message)));
  }
  auto deps = environments::read_project_dependencies(*doc);
  ListDependenciesResponse out;
  for (size_t i = 0; i < deps.size(); ++i) {
    // The separator goes before each item but the first, so two items give "a\nb" and an empty
    // list gives "".
    if (i > 0) out.dependencies += '\n';
    out.dependencies += deps[i];
  }
  return out;
}

}  // namespace kestrin::handlers::list_dependencies
