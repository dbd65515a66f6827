#include "handlers/deactivate_project.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "common/app_data.hpp"
#include "environments/shared_session_venv.hpp"
#include "metadata/store.hpp"

namespace kestrin::handlers::deactivate_project {
namespace {

namespace fs = std::filesystem;

void line(const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); }

}  // namespace

std::optional<fs::path> deletable_environment_folder(const std::string& recorded) {
  if (recorded.empty() || app_data_path().empty()) return std::nullopt;
  fs::path path(recorded);
  if (!path.is_absolute()) return std::nullopt;
  path = path.lexically_normal();
  if (path.filename().empty()) path = path.parent_path();  // a trailing separator
  const fs::path name = path.filename();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  std::error_code ec;
  const fs::path app = fs::canonical(app_data_path(), ec);
  if (ec) return std::nullopt;
  // The folders above are resolved; the folder itself is not, so a link there stays a link.
  const fs::path parent = fs::canonical(path.parent_path(), ec);
  if (ec) return std::nullopt;
  const fs::path candidate = parent / name;
  fs::path rel = candidate.lexically_relative(app);
  if (rel.empty() || *rel.begin() == "..") return std::nullopt;
  size_t depth = 0;
  for (const auto& part : rel) {
    if (part == "." || part == "..") return std::nullopt;
    ++depth;
  }
  if (depth < 2) return std::nullopt;
  return candidate;
}

DeactivateProjectResponse deactivate_project(const DeactivateProjectRequest& req) {
  const std::string& id = req.project_id;
  line(fmt::format("Deactivating project: {}", id));
  auto folder = environments::get_env_path(id);
  if (!folder) {
    line(fmt::format("Project {} not found in metadata, nothing to deactivate", id));
    return {};
  }
  std::error_code ec;
  const bool existed = fs::exists(fs::symlink_status(*folder, ec));
  if (!existed)
    line(fmt::format("Project directory {} does not exist, will remove from metadata", *folder));

  auto removed = metadata::capture_fault([&] { metadata::remove_environment_from_metadata(id); });
  if (!removed) {
    line(fmt::format("Warning: Failed to remove project {} from metadata: {}", id,
                     removed.error().what()));
  }
  line(fmt::format("Project {} deactivated and removed from metadata", id));

  if (existed) {
    if (auto target = deletable_environment_folder(*folder)) {
      fs::remove_all(*target, ec);
      if (ec) {
        line(fmt::format("Warning: Failed to delete project directory {}: {}", *folder,
                         ec.message()));
      } else {
        line(fmt::format("Successfully deleted project directory: {}", *folder));
      }
    } else {
      line(fmt::format(
          "Project directory {} lies outside the application data folder; left in place", *folder));
    }
  }
  return {};
}

}  // namespace kestrin::handlers::deactivate_project
