/*
 * Gets the session's folder from the environments code and appends two fixed file names, giving a
 * failed lookup and an empty one different statuses.
 */
#include "handlers/session_venv_package_files.hpp"

#include <fmt/format.h>

#include "common/utf8.hpp"
#include "environments/shared_session_venv.hpp"

namespace kestrin::handlers::session_venv_package_files {

std::expected<GetSessionVenvPackageFilesResponse, Status> get_session_venv_package_files(
    const GetSessionVenvPackageFilesRequest& req) {
  auto folder = environments::resolve_environment_dir(req.session_id);
  if (!folder) {
    return std::unexpected(
        Status::internal(fmt::format("Failed to read environment metadata: {}", folder.error())));
  }
  // The failure check has to come first, since the inner optional exists only in a successful
  // result.
  if (!*folder) {
    return std::unexpected(Status::not_found(
        fmt::format("No environment registered for session '{}'", req.session_id)));
  }
  // For a folder /a/b this gives /a/b/pyproject.toml and /a/b/uv.lock.
  return GetSessionVenvPackageFilesResponse{utf8::repair((**folder / "pyproject.toml").string()),
                                            utf8::repair((**folder / "uv.lock").string())};
}

}  // namespace kestrin::handlers::session_venv_package_files
