// GET /api/research-projects/{project_id}/dependencies: the requirements the project's
// environment declares, each with the version its uv.lock records (null when none), and whether
// the project has an environment of its own. Only reads; waits for a dependency operation on the
// same project to finish first, on a task of the backend's rather than on a worker of the
// server, and answers once it has read. An id that is not one path segment answers 400
// "invalid project_id {}: must be a single path segment" without reading anything.
//
// Thread-safety: safe from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include "environments/project_dependencies.hpp"
#include "handlers/server_state.hpp"

namespace kestrin::handlers::project_dependencies {

// {"dependencies":[{"specifier":..,"installed_version":..}],"dedicated":..}
nlohmann::ordered_json dependencies_json(const environments::ProjectDependencies& deps);

handlers::Response get_project_dependencies(handlers::Request& request,
                                            const handlers::ServerStatePtr& state);

}  // namespace kestrin::handlers::project_dependencies
