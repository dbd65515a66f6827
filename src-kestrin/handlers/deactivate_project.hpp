// DeactivateProject: removes an environment from the metadata and deletes the folder recorded
// for it. Only a folder strictly inside one of the kind folders of the application data folder
// (<app data>/<kind folder>/<name>...), compared after resolving the links of the folders above
// it, is deleted; a link in its place is removed as a link, never followed. Any other folder
// stays where it is: the kind folders, the application data folder and everything outside. The
// answer is always a success.
//
// Thread-safety: safe from any thread.
#pragma once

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

DeactivateProjectResponse deactivate_project(const DeactivateProjectRequest& request);

}  // namespace kestrin::handlers::deactivate_project
