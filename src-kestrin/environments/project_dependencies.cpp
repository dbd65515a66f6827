/*
 * Lists, installs and removes the packages in a project's pyproject.toml and syncs its environment
 * to match. execute_dependency_operation takes the project's lock and hands the operation to
 * run_list, run_remove or run_install. The two that make changes first promote the project from
 * the shared baseline to an environment of its own, then read the list, edit it, leave a sync
 * mark, write the file and sync, in that order. Listing promotes nothing, so an unpromoted project
 * shows the baseline's packages. read_dependency_lock_versions is a separate read path under the
 * same lock, with a wait that can be stopped, and pairs the list with the versions in uv.lock.
 */
#include "environments/project_dependencies.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdio>
#include <map>
#include <unordered_map>

#include "common/app_data.hpp"
#include "common/logging.hpp"
#include "common/path_safety.hpp"
#include "common/utf8.hpp"
#include "environments/create_env.hpp"
#include "environments/env_files.hpp"
#include "environments/shared_session_venv.hpp"
#include "environments/studio_find_links.hpp"
#include "environments/sync_venv.hpp"
#include "environments/templates.hpp"
#include "metadata/store.hpp"
#include "platform/file.hpp"

namespace kestrin::environments {
namespace {

constexpr std::string_view kProjectDependenciesTarget =
    "kestrin::environments::project_dependencies";

using Kind = DependencyOperation::Kind;

research::DependencyResultContent failure(Kind kind, std::string output) {
  research::DependencyResultContent r;
  r.status = "error";
  r.action = std::string(action_name(kind));
  r.output = std::move(output);
  return r;
}

// `promoted` is filled only by run_list, from the choice's dedicated flag; after an install or a
// remove it stays empty.
research::DependencyResultContent success(Kind kind, std::string output,
                                          std::vector<std::string> deps,
                                          std::optional<bool> promoted = std::nullopt) {
  research::DependencyResultContent r;
  r.status = "success";
  r.action = std::string(action_name(kind));
  r.output = std::move(output);
  r.dependencies = std::move(deps);
  r.promoted = promoted;
  return r;
}

// The registered folder of `name`; none when it is not registered. Throws MetadataFault, where
// get_env_path would answer "not registered".
std::optional<std::string> registered_env_path(const std::string& name) {
  metadata::EnvData data = metadata::read_env_metadata();
  auto it = data.environments.find(name);
  if (it == data.environments.end()) return std::nullopt;
  return it->second.path;
}

// The current list of the project's own environment; a status as its message.
std::expected<std::pair<PyprojectDocument, std::vector<std::string>>, std::string> read_own_list(
    const std::string& project_id) {
  auto doc = read_pyproject_for_env(project_id);
  if (!doc) return std::unexpected(doc.error().message);
  // The list is taken out before the document is moved into the pair. Callers need both: the list
  // to edit, and the document to put the edited list back into without losing the file's other
  // tables.
  std::vector<std::string> deps = read_project_dependencies(*doc);
  return std::make_pair(std::move(*doc), std::move(deps));
}

// Reads through resolve_dependency_env instead of promoting, so listing leaves the project as it
// was. The closing sentence of the output tells the reader which of the two environments the
// packages belong to.
research::DependencyResultContent run_list(const std::string& project_id) {
  DependencyEnvChoice choice = resolve_dependency_env(project_id);
  auto doc = read_pyproject_for_env(choice.env_name);
  if (!doc) return failure(Kind::List, doc.error().message);
  std::vector<std::string> deps = read_project_dependencies(*doc);
  std::string output = format_dependency_listing("list", deps);
  output += "\n\n";
  output += choice.dedicated
                ? "These come from the project's dedicated environment."
                : "These come from the shared baseline environment; the project is not yet "
                  "promoted, so the next install will promote it to a dedicated environment.";
  return success(Kind::List, std::move(output), std::move(deps), choice.dedicated);
}

// Checks the whole request before anything is edited: one protected or unlisted name refuses all
// of it, so a removal is never half done. Promotion comes before these checks, so a refused
// request can still leave the project with a dedicated environment.
research::DependencyResultContent run_remove(const uv_commands::UvContext& ctx,
                                             const std::string& project_id,
                                             const std::vector<std::string>& packages) {
  if (auto promoted = promote_to_dedicated_venv(ctx, project_id); !promoted) {
    return failure(Kind::Remove, promoted.error().message);
  }
  auto current = read_own_list(project_id);
  if (!current) return failure(Kind::Remove, current.error());
  auto& [doc, deps] = *current;

  // Requests, required packages and listed dependencies all go through normalize_package_name, so
  // that spelling differences do not hide a match. From here on names are compared only in that
  // form.
  std::vector<std::string> requested;
  for (const auto& p : packages) requested.push_back(normalize_package_name(p));
  std::vector<std::string> protected_names;
  for (auto r : REQUIRED_PACKAGES) protected_names.push_back(normalize_package_name(r));

  std::vector<std::string> refused;
  for (const auto& r : requested) {
    if (std::find(protected_names.begin(), protected_names.end(), r) != protected_names.end()) {
      refused.push_back(r);
    }
  }
  if (!refused.empty()) {
    return failure(Kind::Remove,
                   fmt::format("Cannot remove required package(s): {}. These packages are required "
                               "for agent sessions and cannot be removed.",
                               fmt::join(refused, ", ")));
  }
  // Runs parallel to `deps`: listed[i] is the normalized name of deps[i]. The loop that fills
  // `kept` relies on that to compare by name while keeping the original text of the entry.
  std::vector<std::string> listed;
  for (const auto& d : deps) listed.push_back(normalize_package_name(d));
  std::vector<std::string> missing;
  for (const auto& r : requested) {
    if (std::find(listed.begin(), listed.end(), r) == listed.end()) missing.push_back(r);
  }
  if (!missing.empty()) {
    return failure(Kind::Remove, fmt::format("Package(s) not found in dependencies: {}",
                                             fmt::join(missing, ", ")));
  }
  std::vector<std::string> kept;
  // Walks the list rather than the request, so a package listed twice loses both entries, and what
  // is kept stays in its old order. With a, b, c listed and b requested, `kept` becomes a, c.
  for (size_t i = 0; i < deps.size(); ++i) {
    if (std::find(requested.begin(), requested.end(), listed[i]) != requested.end()) {
      log::info(kProjectDependenciesTarget, "[execute_dependency] Removing {} from project {}",
                deps[i], project_id);
    } else {
      kept.push_back(deps[i]);
    }
  }
  if (auto s = set_project_dependencies(doc, kept); !s) return failure(Kind::Remove, s.error());
  // The mark goes down before the file is written. Were the process to stop between the write and
  // the end of the sync, the folder would still say that its environment is behind its
  // pyproject.toml; in the other order there would be a moment with a new list and no mark.
  if (auto m = mark_sync_to_follow(project_id); !m) return failure(Kind::Remove, m.error());
  if (auto w = write_pyproject_for_env(std::move(doc), project_id); !w) {
    return failure(Kind::Remove, fmt::format("Failed to write pyproject.toml: {}", w.error()));
  }
  // By now the new list is on disk, and a failed sync is reported without putting the old one back
  // here.
  if (auto s = sync_venv(ctx, project_id); !s) {
    return failure(Kind::Remove, fmt::format("Failed to sync venv: {}", s.error()));
  }
  return success(Kind::Remove, format_dependency_listing("remove", kept), kept);
}

// Merges the requested packages into the project's own list, adds any new find-links sources to
// the same document, and writes both in one go, so that the sync sees the packages together with
// the places to find them.
research::DependencyResultContent run_install(const uv_commands::UvContext& ctx,
                                              const std::string& project_id,
                                              const std::vector<std::string>& packages,
                                              const std::vector<std::string>& find_links) {
  if (auto promoted = promote_to_dedicated_venv(ctx, project_id); !promoted) {
    return failure(Kind::Install, promoted.error().message);
  }
  auto current = read_own_list(project_id);
  if (!current) return failure(Kind::Install, current.error());
  auto& [doc, deps] = *current;

  // Keyed by normalized name, so each package ends up with one entry. The existing entries go in
  // first and the requests after them, which makes a request replace the old text for its package;
  // if a request names a package twice, the later one wins.
  std::map<std::string, std::string> by_name;
  for (const auto& d : deps) by_name[normalize_package_name(d)] = d;
  for (const auto& p : packages) {
    log::info(kProjectDependenciesTarget, "[execute_dependency] Installing {} into project {}", p,
              project_id);
    by_name[normalize_package_name(p)] = p;
  }
  // The map iterates in key order, so an install also sorts the list by normalized name: c already
  // listed, with b and a requested, is written as a, b, c.
  std::vector<std::string> next;
  for (auto& [name, text] : by_name) next.push_back(text);
  if (auto s = set_project_dependencies(doc, next); !s) return failure(Kind::Install, s.error());

  if (!find_links.empty()) {
    auto uv = tool_uv_table(doc);
    if (!uv) return failure(Kind::Install, uv.error());
    std::vector<std::string> links;
    // Only string elements are carried over; when the key is absent or is not an array, the list
    // starts empty. The result replaces the old value below.
    if (const toml::array* existing = (**uv)["find-links"].as_array()) {
      for (const toml::node& n : *existing) {
        if (const auto* s = n.as_string()) links.push_back(s->get());
      }
    }
    for (const auto& l : find_links) {
      // `links` grows as the loop runs, so a source repeated within the request is added once,
      // just like one the file already had. Existing sources keep their place ahead of the new
      // ones.
      if (std::find(links.begin(), links.end(), l) == links.end()) {
        log::info(kProjectDependenciesTarget,
                  "[execute_dependency] Adding find-links source {} to project {}", l, project_id);
        links.push_back(l);
      }
    }
    toml::array array;
    for (const auto& l : links) array.push_back(l);
    (*uv)->insert_or_assign("find-links", std::move(array));
  }
  // Same order as in run_remove: mark, write, sync.
  if (auto m = mark_sync_to_follow(project_id); !m) return failure(Kind::Install, m.error());
  if (auto w = write_pyproject_for_env(std::move(doc), project_id); !w) {
    return failure(Kind::Install, fmt::format("Failed to write pyproject.toml: {}", w.error()));
  }
  if (auto s = sync_venv(ctx, project_id); !s) {
    return failure(Kind::Install, fmt::format("Failed to sync venv: {}", s.error()));
  }
  return success(Kind::Install, format_dependency_listing("install", next), next);
}

}  // namespace

// Gives every caller with the same project id the same mutex, not yet locked. map_mu covers only
// the lookup, so a long sync under one project's lock does not keep other projects from reaching
// theirs.
std::shared_ptr<std::timed_mutex> project_dependency_lock(const std::string& project_id) {
  static std::mutex map_mu;
  static std::unordered_map<std::string, std::shared_ptr<std::timed_mutex>> locks;
  std::lock_guard lock(map_mu);
  auto& slot = locks[project_id];
  // operator[] leaves a null pointer for an id seen for the first time; it is filled while map_mu
  // is still held, so two first callers cannot end up with different mutexes.
  if (!slot) slot = std::make_shared<std::timed_mutex>();
  return slot;
}

std::optional<std::unique_lock<std::timed_mutex>> wait_for_project_dependency_lock(
    const std::string& project_id, std::stop_token st, std::chrono::milliseconds stop_check) {
  // The lock object lives in the map for the process's life, so the held lock may outlive `mu`.
  auto mu = project_dependency_lock(project_id);
  std::unique_lock hold(*mu, std::defer_lock);
  // The lock is tried before the stop is looked at, so a free lock is taken even if a stop was
  // already requested. While waiting, `stop_check` bounds how late a stop is noticed: with 200 ms,
  // about 200 ms. A zero would turn this into a busy loop.
  while (!hold.try_lock_for(stop_check)) {
    if (st.stop_requested()) return std::nullopt;
  }
  return hold;
}

std::optional<metadata::EnvType> get_env_type(const std::string& name) {
  return metadata::get_env_type(name);
}

// A project that is unregistered, or registered with another type, compares unequal to
// ResearchProject and so gets the shared baseline.
DependencyEnvChoice resolve_dependency_env(const std::string& project_id) {
  if (get_env_type(project_id) == metadata::EnvType::ResearchProject) return {project_id, true};
  return {std::string(kSharedSessionEnvName), false};
}

// Only builds the path from the registry's folder; whether the file exists is left to
// read_pyproject_for_env.
std::expected<std::filesystem::path, std::string> pyproject_path_for_env(
    const std::string& env_name) {
  std::fprintf(stderr, "getting pyproject path for: %s\n", env_name.c_str());
  auto folder = get_env_path(env_name);
  if (!folder)
    return std::unexpected(fmt::format("Environment '{}' not found in metadata", env_name));
  return std::filesystem::path(*folder) / "pyproject.toml";
}

// Callers can tell the failures apart by status: not_found when the environment is unregistered or
// has no pyproject.toml, internal when the file is there but cannot be read, decoded or parsed.
std::expected<PyprojectDocument, Status> read_pyproject_for_env(const std::string& env_name) {
  auto path = pyproject_path_for_env(env_name);
  if (!path) {
    return std::unexpected(
        Status::not_found(fmt::format("Failed to get pyproject.toml path: {}", path.error())));
  }
  std::error_code ec;
  if (!std::filesystem::exists(*path, ec)) {
    return std::unexpected(
        Status::not_found(fmt::format("pyproject.toml not found in environment '{}'", env_name)));
  }
  auto text = read_env_file(*path);
  if (!text) {
    return std::unexpected(
        Status::internal(fmt::format("Failed to read pyproject.toml: {}", text.error())));
  }
  // Checked ahead of the parser so that a wrong encoding is reported as such and not as a syntax
  // error.
  if (!utf8::is_valid(*text)) {
    return std::unexpected(
        Status::internal("Failed to read pyproject.toml: stream did not contain valid UTF-8"));
  }
  auto doc = parse_toml_document(*text);
  if (!doc) {
    return std::unexpected(
        Status::internal(fmt::format("Failed to parse pyproject.toml: {}", doc.error())));
  }
  return std::move(*doc);
}

// Serializes before it touches the disk, so a document that cannot be turned into text leaves the
// existing file alone. The document is taken by value; callers move theirs in and must not use it
// afterwards.
std::expected<void, std::string> write_pyproject_for_env(PyprojectDocument doc,
                                                         const std::string& env_name) {
  auto text = serialize_toml_document(doc);
  if (!text)
    return std::unexpected(fmt::format("Failed to serialize pyproject.toml: {}", text.error()));
  auto path = pyproject_path_for_env(env_name);
  if (!path)
    return std::unexpected(fmt::format("Failed to get pyproject.toml path: {}", path.error()));
  if (auto w = write_env_file(*path, *text); !w) {
    return std::unexpected(fmt::format("Failed to write pyproject.toml: {}", w.error().message()));
  }
  return {};
}

std::expected<void, std::string> mark_sync_to_follow(const std::string& env_name) {
  auto folder = get_env_path(env_name);
  if (!folder)
    return std::unexpected(fmt::format("Environment '{}' not found in metadata", env_name));
  if (auto marked = leave_env_sync_mark(*folder); !marked) {
    return std::unexpected(fmt::format("Failed to mark the environment as awaiting a sync: {}",
                                       marked.error().message()));
  }
  return {};
}

std::expected<ProjectDependencies, Status> read_dependency_lock_versions(
    const std::string& project_id, std::stop_token st, std::chrono::milliseconds stop_check) {
  // Held until the return, so that pyproject.toml and uv.lock are not read from either side of an
  // install or remove running on the same project.
  auto hold = wait_for_project_dependency_lock(project_id, st, stop_check);
  if (!hold) {
    return std::unexpected(
        Status{StatusCode::Cancelled, "stopped while waiting for the project's dependency lock"});
  }
  DependencyEnvChoice choice = resolve_dependency_env(project_id);
  auto doc = read_pyproject_for_env(choice.env_name);
  if (!doc) return std::unexpected(doc.error());

  // A missing, unreadable or non-UTF-8 uv.lock is not an error: the map stays empty and the
  // dependencies are returned without an installed version.
  std::map<std::string, std::string> installed;
  if (auto folder = registered_env_path(choice.env_name)) {
    if (auto lock_text = read_env_file(std::filesystem::path(*folder) / "uv.lock");
        lock_text && utf8::is_valid(*lock_text)) {
      for (auto& [name, version] : read_uv_lock_packages(*lock_text)) {
        installed[normalize_package_name(name)] = version;
      }
    }
  }
  ProjectDependencies out;
  out.dedicated = choice.dedicated;
  for (auto& spec : read_project_dependencies(*doc)) {
    ProjectDependency d;
    // The lookup needs the text of `spec`, so it must come before the move into `d.specifier`.
    if (auto it = installed.find(normalize_package_name(spec)); it != installed.end()) {
      d.installed_version = it->second;
    }
    d.specifier = std::move(spec);
    out.dependencies.push_back(std::move(d));
  }
  return out;
}

std::string_view action_name(Kind kind) {
  switch (kind) {
    case Kind::Install:
      return "install";
    case Kind::Remove:
      return "remove";
    case Kind::List:
      return "list";
  }
  // Reached only by a value outside the enumeration, since the switch covers each named kind.
  return "list";
}

// Turns a parsed block into the operation to run; none for a block that is not about dependencies.
// Only an install carries find-links, and a list block is merely tested for, as nothing is copied
// from it.
std::optional<DependencyOperation> dependency_operation_for(const research::ParsedBlock& block) {
  using research::BlockKind;
  if (const auto* b = block.get_if<BlockKind::InstallDependency>()) {
    return DependencyOperation{Kind::Install, b->packages, b->find_links};
  }
  if (const auto* b = block.get_if<BlockKind::RemoveDependency>()) {
    return DependencyOperation{Kind::Remove, b->packages, {}};
  }
  if (block.get_if<BlockKind::ListDependencies>() != nullptr) {
    return DependencyOperation{Kind::List, {}, {}};
  }
  return std::nullopt;
}

// Can be called before every change: a project already registered as ResearchProject gets its
// folder back with no further work. Otherwise the shared environment's pyproject.toml is copied
// into a new project folder and create_env runs on it, so the project starts from the baseline's
// packages.
std::expected<std::string, Status> promote_to_dedicated_venv(const uv_commands::UvContext& ctx,
                                                             const std::string& project_id) {
  // The id becomes a folder name below the data folder, so one that is not a single path segment
  // is refused before any path is built from it.
  if (!is_single_path_segment(project_id)) {
    return std::unexpected(
        Status::invalid_argument(fmt::format("Invalid project_id: {}", project_id)));
  }
  if (get_env_type(project_id) == metadata::EnvType::ResearchProject) {
    if (auto folder = registered_env_path(project_id)) return *folder;
    return std::unexpected(Status::internal(fmt::format(
        "Project '{}' is registered as ResearchProject but has no path in metadata", project_id)));
  }
  // The baseline is read from the shared environment, so that one has to exist first.
  if (auto ensured = ensure_shared_session_venv(ctx, false); !ensured) {
    return std::unexpected(ensured.error());
  }
  const std::string shared(kSharedSessionEnvName);
  auto shared_folder = registered_env_path(shared);
  if (!shared_folder) {
    return std::unexpected(
        Status::internal(fmt::format("Shared session venv '{}' not found in metadata", shared)));
  }
  const std::filesystem::path baseline_path =
      std::filesystem::path(*shared_folder) / "pyproject.toml";
  auto baseline = read_env_file(baseline_path);
  if (!baseline) {
    return std::unexpected(
        Status::internal(fmt::format("Failed to read shared venv pyproject.toml at {}: {}",
                                     baseline_path.string(), baseline.error())));
  }
  const std::filesystem::path folder = env_folder(metadata::EnvType::ResearchProject, project_id);
  // A project folder planted as a link is refused before the baseline is written into it.
  if (auto made = platform::create_directories_beneath(
          app_data_path(),
          std::filesystem::path(env_folder_name(metadata::EnvType::ResearchProject)) / project_id);
      !made) {
    return std::unexpected(
        Status::internal(fmt::format("Failed to create dedicated venv directory {}: {}",
                                     folder.string(), made.error().message())));
  }
  const std::filesystem::path target = folder / "pyproject.toml";
  // Written before create_env, so the baseline is in place when the environment is made. If a
  // later step fails before the project is registered, the next call comes through here again and
  // overwrites the file with the current baseline.
  if (auto w = write_env_file(target, *baseline); !w) {
    return std::unexpected(
        Status::internal(fmt::format("Failed to write baseline pyproject.toml at {}: {}",
                                     target.string(), w.error().message())));
  }
  log::info(kProjectDependenciesTarget,
            "[execute_dependency] Promoting project {} to a dedicated environment", project_id);
  auto created = create_env(ctx, project_id, metadata::EnvType::ResearchProject, false);
  if (!created) return std::unexpected(created.error());
  return created->env_details.path;
}

research::DependencyResultContent execute_dependency_operation(const uv_commands::UvContext& ctx,
                                                               const std::string& project_id,
                                                               DependencyOperation operation) {
  // Held for the whole operation, sync included, and waited for without a stop check.
  // std::timed_mutex is not recursive, so nothing called from here may take the same project's
  // lock again, as read_dependency_lock_versions does.
  auto mu = project_dependency_lock(project_id);
  std::lock_guard hold(*mu);
  switch (operation.kind) {
    case Kind::List:
      return run_list(project_id);
    case Kind::Remove:
      return run_remove(ctx, project_id, operation.packages);
    case Kind::Install:
      return run_install(ctx, project_id, operation.packages, operation.find_links);
  }
  return failure(operation.kind, "unknown dependency operation");
}

}  // namespace kestrin::environments
