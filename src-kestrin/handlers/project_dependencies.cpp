#include "handlers/project_dependencies.hpp"

#include "common/logging.hpp"
#include "common/path_safety.hpp"
#include "handlers/runtime.hpp"
#include "metadata/store.hpp"

namespace kestrin::handlers::project_dependencies {
namespace {

constexpr std::string_view kProjectDependenciesTarget = "kestrin::handlers::project_dependencies";

handlers::Response internal_error(std::string_view why) {
  log::error(kProjectDependenciesTarget, "[project_dependencies] spawn_blocking error: {}", why);
  return handlers::Response::error(500, "Internal error");
}

// The reading and its answer. A stop (the backend stopping, the client gone) while the project's
// lock is awaited leaves no one to read the answer.
handlers::Response read_answer(const std::string& project_id, std::stop_token st) {
  std::expected<environments::ProjectDependencies, Status> deps;
  try {
    deps = environments::read_dependency_lock_versions(project_id, st);
  } catch (const std::exception& e) {
    // A metadata file that cannot be read among them: which environment holds the list is
    // unknown, so there is no list to show.
    return internal_error(e.what());
  }
  if (!deps && deps.error().code == kestrin::StatusCode::Cancelled)
    return internal_error("cancelled");
  if (!deps) {
    log::error(kProjectDependenciesTarget, "[project_dependencies] failed to read dependencies: {}",
               deps.error().display());
    return handlers::Response::error(500, "Failed to read dependencies");
  }
  return handlers::Response::json(200, dependencies_json(*deps));
}

}  // namespace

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

handlers::Response get_project_dependencies(handlers::Request& request,
                                            const handlers::ServerStatePtr&) {
  std::string project_id(request.param("project_id"));
  // A well-formed id without a project shares the session environment's list; one that could
  // never name a project is the caller's error.
  if (!is_single_path_segment(project_id)) {
    return handlers::Response::error(400, not_one_segment_message("project_id", project_id));
  }
  auto rt = runtime();
  // Outside a running backend (a bare router) there is no task group: the worker reads.
  if (!rt) return read_answer(project_id, request.client_gone);

  // An agent's install can hold the project's lock for minutes. The wait runs as a task, so
  // that requests queued behind that install never take every worker of the server.
  http_server::LaterAnswer answer;
  handlers::Response later = handlers::Response::later(answer);
  auto spawned = rt->tasks->spawn(
      "project dependencies",
      [project_id = std::move(project_id), answer = std::move(answer), backend_stop = rt->stop,
       client_gone = request.client_gone](std::stop_token own) mutable {
        std::stop_source any;
        std::stop_callback on_own(own, [&] { any.request_stop(); });
        std::stop_callback on_backend(backend_stop, [&] { any.request_stop(); });
        std::stop_callback on_gone(client_gone, [&] { any.request_stop(); });
        answer.send(read_answer(project_id, any.get_token()));
      });
  if (!spawned) return internal_error(spawned.error().display());
  return later;
}

}  // namespace kestrin::handlers::project_dependencies
