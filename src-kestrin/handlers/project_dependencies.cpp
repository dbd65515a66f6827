#include "handlers/project_dependencies.hpp"

#include "common/logging.hpp"

namespace kestrin::handlers::project_dependencies {
namespace {
constexpr std::string_view kTarget = "kestrin::handlers::project_dependencies";
}

nlohmann::ordered_json dependencies_json(const environments::ProjectDependencies& deps) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& d : deps.dependencies) {
    nlohmann::ordered_json entry;
    entry["specifier"] = d.specifier;
    entry["installed_version"] =
        d.installed_version ? nlohmann::ordered_json(*d.installed_version) : nullptr;
    list.push_back(std::move(entry));
  }
  nlohmann::ordered_json body;
  body["dependencies"] = std::move(list);
  body["dedicated"] = deps.dedicated;
  return body;
}

api::Response get_project_dependencies(api::Request& request, const api::ServerStatePtr&) {
  const std::string project_id(request.param("project_id"));
  // Handlers already run on the worker pool: the reading blocks this worker only.
  std::expected<environments::ProjectDependencies, Status> deps;
  try {
    deps = environments::read_dependency_lock_versions(project_id);
  } catch (const std::exception& e) {
    log::error(kTarget, "[project_dependencies] spawn_blocking error: {}", e.what());
    return api::Response::error(500, "Internal error");
  }
  if (!deps) {
    log::error(kTarget, "[project_dependencies] failed to read dependencies: {}",
               deps.error().display());
    return api::Response::error(500, "Failed to read dependencies");
  }
  return api::Response::json(200, dependencies_json(*deps));
}

}  // namespace kestrin::handlers::project_dependencies
