#include "handlers/update_dependencies.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <mutex>

#include "common/utf8.hpp"
#include "environments/project_dependencies.hpp"
#include "environments/sync_venv.hpp"

namespace kestrin::handlers::update_dependencies {

std::vector<std::string> dependency_lines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view piece = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    piece = utf8::trim(piece);
    if (!piece.empty()) out.emplace_back(piece);
  }
  return out;
}

namespace {

// The edit itself; the caller holds the environment's dependency lock. `sync_follows`: the edit
// is made as awaiting that sync, before the file changes.
std::expected<UpdateDependenciesResponse, Status> edit_dependencies(
    const UpdateDependenciesArg& req, bool sync_follows) {
  std::fprintf(stderr, "updating dependencies for: %s (no sync)\n", req.env_name.c_str());
  auto doc = environments::read_pyproject_for_env(req.env_name);
  if (!doc) {
    std::fprintf(stderr, "Error reading pyproject.toml: %s\n", doc.error().debug().c_str());
    return std::unexpected(
        Status::internal(fmt::format("Failed to read pyproject.toml: {}", doc.error().message)));
  }
  // Outside text may hold invalid UTF-8; the file must stay readable.
  std::vector<std::string> lines = dependency_lines(utf8::repair(req.dependencies));
  if (!environments::set_project_dependencies(*doc, lines)) {
    return std::unexpected(Status::internal(fmt::format(
        "Failed to find [project] section in pyproject.toml for environment '{}'", req.env_name)));
  }
  if (sync_follows) {
    if (auto m = environments::mark_sync_to_follow(req.env_name); !m) {
      return std::unexpected(
          Status::internal(fmt::format("Failed to update pyproject.toml: {}", m.error())));
    }
  }
  if (auto w = environments::write_pyproject_for_env(std::move(*doc), req.env_name); !w) {
    return std::unexpected(
        Status::internal(fmt::format("Failed to update pyproject.toml: {}", w.error())));
  }
  std::fputs("Successfully updated pyproject.toml (no sync)\n", stderr);
  return UpdateDependenciesResponse{};
}

// The lock the agent's installs and removals of a project take (an environment of its own is
// registered under the project id), so that two edits of one list never interleave.
std::expected<std::unique_lock<std::timed_mutex>, Status> hold_dependency_lock(
    const std::string& env_name, std::stop_token st) {
  auto mu = environments::project_dependency_lock(env_name);
  std::unique_lock hold(*mu, std::defer_lock);
  while (!hold.try_lock_for(environments::kLockStopCheck)) {
    if (st.stop_requested()) {
      return std::unexpected(
          Status{StatusCode::Cancelled, "stopped while waiting for the project's dependency lock"});
    }
  }
  // The lock lives as long as its holder: the map keeps every project's lock for the process.
  return hold;
}

}  // namespace

std::expected<UpdateDependenciesResponse, Status> update_dependencies_no_sync(
    const UpdateDependenciesArg& req) {
  auto held = hold_dependency_lock(req.env_name, {});
  if (!held) return std::unexpected(held.error());
  return edit_dependencies(req, false);
}

std::expected<UpdateDependenciesResponse, Status> update_dependencies(
    const uv_commands::UvContext& ctx, const UpdateDependenciesArg& req) {
  // Held through the sync as well, as the agent's operations hold it through theirs.
  auto held = hold_dependency_lock(req.env_name, ctx.stop);
  if (!held) return std::unexpected(held.error());
  auto updated = edit_dependencies(req, true);
  if (!updated) return updated;
  if (auto s = environments::sync_venv(ctx, req.env_name); !s) {
    return UpdateDependenciesResponse{s.error()};
  }
  std::fputs("Successfully synced the environment after updating dependencies.\n", stderr);
  return UpdateDependenciesResponse{};
}

}  // namespace kestrin::handlers::update_dependencies
