// DeactivateProject: removes an environment from the metadata and deletes the folder recorded
// for it. Only a folder strictly inside the application data folder, two levels down or deeper
// (<app data>/<kind folder>/<name>...), compared after resolving the links of the folders above
// it, is deleted; a link in its place is removed as a link, never followed. Any other folder
// stays where it is. The answer is always a success.
//
// Thread-safety: safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kestrin::handlers::deactivate_project {

struct DeactivateProjectRequest {
  std::string project_id;
};

struct DeactivateProjectResponse {
  bool success = true;
  std::optional<std::string> error;
};

// The folder to delete for a recorded path: its canonical form when the rules above allow it.
std::optional<std::filesystem::path> deletable_environment_folder(const std::string& recorded);

DeactivateProjectResponse deactivate_project(const DeactivateProjectRequest& request);

}  // namespace kestrin::handlers::deactivate_project
