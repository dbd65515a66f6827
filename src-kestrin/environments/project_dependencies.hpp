// A research project's Python packages: which environment holds its list (its own, registered
// under the project id with the kind research project, or else the shared session environment),
// reading and rewriting that environment's pyproject.toml, the per-project locks that keep
// operations on one project's list apart, the agent's install, remove and list operations
// (the first install or removal gives the project an environment of its own, starting from a
// copy of the shared environment's pyproject.toml), and the declared-and-installed listing the
// dependencies route shows. Every package the agent installs or removes is logged, and the
// environment is marked as awaiting a sync before its list changes.
//
// Which environment holds a project's list is read from the environment metadata. When that file
// cannot be read (a lock not obtained in time, a file another program broke) nobody can tell a
// promoted project from one that is not: the operation ends there with metadata::MetadataFault,
// before it reads or writes any list, rather than take the shared environment's list for the
// project's (a promotion would then overwrite the project's own pyproject.toml). The callers'
// tasks catch it at their top.
//
// Lock order: a project's lock, then the shared environment's creation lock.
// Thread-safety: safe from any thread; operations block while they read, write and run uv.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "common/status.hpp"
#include "environments/pyproject.hpp"
#include "metadata/env_data.hpp"
#include "research/parsed_block.hpp"
#include "research/step_content.hpp"
#include "uv_commands/command.hpp"

namespace kestrin::environments {

// The lock of one project's dependency list, made on first use and kept for the process's life.
// Timed, so that a reader can wait for it and still notice a stop.
std::shared_ptr<std::timed_mutex> project_dependency_lock(const std::string& project_id);

// How often a wait for a project's lock looks at its stop token; the lock's release ends the
// wait at once whatever this is.
inline constexpr std::chrono::milliseconds kLockStopCheck{100};

// The project's lock, taken once the operation holding it ends; none when `st` is stopped first.
std::optional<std::unique_lock<std::timed_mutex>> wait_for_project_dependency_lock(
    const std::string& project_id, std::stop_token st,
    std::chrono::milliseconds stop_check = kLockStopCheck);

// The kind registered under `name`; none when not registered. Throws MetadataFault.
std::optional<metadata::EnvType> get_env_type(const std::string& name);

struct DependencyEnvChoice {
  std::string env_name;
  bool dedicated = false;
  bool operator==(const DependencyEnvChoice&) const = default;
};
// Throws MetadataFault.
DependencyEnvChoice resolve_dependency_env(const std::string& project_id);

// <registered folder>/pyproject.toml, or "Environment '{}' not found in metadata".
std::expected<std::filesystem::path, std::string> pyproject_path_for_env(
    const std::string& env_name);
std::expected<PyprojectDocument, Status> read_pyproject_for_env(const std::string& env_name);
// Replaces the file whole (a temporary file and a rename).
std::expected<void, std::string> write_pyproject_for_env(PyprojectDocument doc,
                                                         const std::string& env_name);
// Before an edit of the environment's pyproject.toml that a sync is to follow: leaves the mark
// of that sync in its registered folder, so that a kill between the edit and the sync's end is
// followed by a sync before code runs there. "Environment '{}' not found in metadata", or
// "Failed to mark the environment as awaiting a sync: {}".
std::expected<void, std::string> mark_sync_to_follow(const std::string& env_name);

struct ProjectDependency {
  std::string specifier;
  std::optional<std::string> installed_version;
  bool operator==(const ProjectDependency&) const = default;
};
struct ProjectDependencies {
  std::vector<ProjectDependency> dependencies;
  bool dedicated = false;
};
// The declared requirements with the version uv.lock records for each, under the project's lock,
// which it waits for as long as an operation holds it; a stop ends the wait with Cancelled.
// Throws MetadataFault.
std::expected<ProjectDependencies, Status> read_dependency_lock_versions(
    const std::string& project_id, std::stop_token st = {},
    std::chrono::milliseconds stop_check = kLockStopCheck);

struct DependencyOperation {
  enum class Kind { Install, Remove, List };
  Kind kind = Kind::List;
  std::vector<std::string> packages;
  std::vector<std::string> find_links;  // installs only
};
// "install", "remove", "list".
std::string_view action_name(DependencyOperation::Kind kind);
// The operation of a dependency block; none for any other block.
std::optional<DependencyOperation> dependency_operation_for(const research::ParsedBlock& block);

// The folder of the project's own environment, made when the project has none yet. Throws
// MetadataFault.
std::expected<std::string, Status> promote_to_dedicated_venv(const uv_commands::UvContext& ctx,
                                                             const std::string& project_id);

// Every failure is a result with status "error" and the failure as its output, except an
// unreadable metadata file, which throws MetadataFault.
research::DependencyResultContent execute_dependency_operation(const uv_commands::UvContext& ctx,
                                                               const std::string& project_id,
                                                               DependencyOperation operation);

}  // namespace kestrin::environments
