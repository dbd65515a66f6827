/*
 * Drops a project's metadata entry and then its folder, reporting progress on stderr. The folder
 * path comes from the metadata, so it has to be read before the entry goes. A failure to remove
 * the entry or the folder is printed, and the default response is returned regardless.
 */
#include "handlers/deactivate_project.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "environments/create_env.hpp"
#include "environments/shared_session_venv.hpp"
#include "metadata/store.hpp"

namespace kestrin::handlers::deactivate_project {
namespace {

namespace fs = std::filesystem;

void line(const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); }

}  // namespace

DeactivateProjectResponse deactivate_project(const DeactivateProjectRequest& req) {
  const std::string& id = req.project_id;
  line(fmt::format("Deactivating project: {}", id));
  auto folder = environments::get_env_path(id);
  if (!folder) {
    line(fmt::format("Project {} not found in metadata, nothing to deactivate", id));
    return {};
  }
  std::error_code ec;
  // `symlink_status` looks at the link itself, so a dangling link counts as existing and reaches
  // the deletion step. If the status cannot be read, the folder counts as absent and deletion is
  // skipped.
  const bool existed = fs::exists(fs::symlink_status(*folder, ec));
  if (!existed)
    line(fmt::format("Project directory {} does not exist, will remove from metadata", *folder));

  // A fault comes back as a value, so the folder step below still runs.
  auto removed = metadata::capture_fault([&] { metadata::remove_environment_from_metadata(id); });
  if (!removed) {
    line(fmt::format("Warning: Failed to remove project {} from metadata: {}", id,
                     removed.error().what()));
  }
  line(fmt::format("Project {} deactivated and removed from metadata", id));

  if (existed) {
    if (auto target =
            environments::resolve_environment_folder(*folder, environments::LastLink::Keep)) {
      fs::remove_all(*target, ec);
      if (ec) {
        line(fmt::format("Warning: Failed to delete project directory {}: {}", *folder,
                         ec.message()));
      } else {
        line(fmt::format("Successfully deleted project directory: {}", *folder));
      }
    } else {
      line(fmt::format("Project directory {} lies outside the environment folders; left in place",
                       *folder));
    }
  }
  return {};
}

}  // namespace kestrin::handlers::deactivate_project
