/*
 * Routes each read, write and sync mark of an environment by where its path lies. A shared lexical
 * check splits the path into the data folder and a remainder for the calls that work beneath a
 * base; other paths take the plain calls, or for the mark their own parent as base.
 */
#include "environments/env_files.hpp"

#include <optional>

#include "common/app_data.hpp"
#include "environments/interrupted_sync.hpp"

namespace kestrin::environments {
namespace {

// `path` below the data folder, relative to it; none when it lies elsewhere (an environment
// registered outside it).
std::optional<std::filesystem::path> below_app_data(const std::filesystem::path& path) {
  const std::string app_data = app_data_path();
  if (app_data.empty()) return std::nullopt;
  // Purely lexical, so links stay in the result for the beneath calls to meet: with data folder
  // /data, /data/projects/a gives projects/a.
  std::filesystem::path relative = path.lexically_normal().lexically_relative(
      std::filesystem::path(app_data).lexically_normal());
  // The data folder itself gives "." and /database gives "../database", which a string prefix test
  // would have let in.
  if (relative.empty() || *relative.begin() == ".." || *relative.begin() == ".") {
    return std::nullopt;
  }
  return relative;
}

}  // namespace

std::expected<std::string, std::string> read_env_file(const std::filesystem::path& path) {
  platform::OpenOptions options;
  options.follow_symlinks = false;
  auto relative = below_app_data(path);
  auto fd = relative ? platform::open_beneath(app_data_path(), *relative, options)
                     : platform::open_file(path, options);
  if (!fd) return std::unexpected(fd.error().message());
  auto text = platform::read_all(*fd);
  if (!text) return std::unexpected(text.error().message());
  return std::move(*text);
}

platform::FileResult<void> write_env_file(const std::filesystem::path& path,
                                          std::string_view text) {
  if (auto relative = below_app_data(path)) {
    return platform::write_file_atomic_beneath(app_data_path(), *relative, text, 0644);
  }
  return platform::write_file_atomic(path, text, 0644);
}

platform::FileResult<void> leave_env_sync_mark(const std::filesystem::path& folder) {
  if (auto relative = below_app_data(folder)) {
    return leave_pending_sync_mark(app_data_path(), *relative);
  }
  // Normalised before the split, so /srv/a/../env gives base /srv and folder env.
  const std::filesystem::path normal = folder.lexically_normal();
  return leave_pending_sync_mark(normal.parent_path(), normal.filename());
}

}  // namespace kestrin::environments
