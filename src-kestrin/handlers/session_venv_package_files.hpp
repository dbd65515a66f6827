// GetSessionVenvPackageFiles: where the pyproject.toml and uv.lock of the environment a session
// uses lie. Sessions share one environment, so every session registered as a research session
// gets the shared environment's two paths; other kinds get their recorded folder's. Neither file
// is opened: they need not exist yet.
//
// Thread-safety: safe from any thread.
#pragma once

#include <expected>
#include <string>

#include "common/status.hpp"

namespace kestrin::handlers::session_venv_package_files {

struct GetSessionVenvPackageFilesRequest {
  std::string session_id;
};

struct GetSessionVenvPackageFilesResponse {
  // Full paths, as text (what is not valid UTF-8 becomes U+FFFD).
  std::string pyproject_toml;
  std::string uv_lock;
};

// NotFound "No environment registered for session '{}'" for an id without an entry (or without a
// folder); Internal when the metadata file cannot be read.
std::expected<GetSessionVenvPackageFilesResponse, Status> get_session_venv_package_files(
    const GetSessionVenvPackageFilesRequest& request);

}  // namespace kestrin::handlers::session_venv_package_files
