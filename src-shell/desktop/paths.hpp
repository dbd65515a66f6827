// The framework's path resolver: the per-user folders of the application and of the user, and
// the folders beside the program where its resources and sidecar programs lie. The environment
// is read once, when the resolver is made.
//
// Thread-safety: immutable after construction.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace vexora_studio::desktop {

struct PathOverrides {
  std::optional<std::filesystem::path> sidecar_dir;
  std::optional<std::filesystem::path> resources_dir;
};

class PathResolver {
 public:
  PathResolver(std::string identifier, PathOverrides overrides);

  // ${XDG_DATA_HOME:-$HOME/.local/share}/<identifier>
  std::expected<std::filesystem::path, std::string> app_data_dir() const;
  // <app data>/logs
  std::expected<std::filesystem::path, std::string> app_log_dir() const;
  std::expected<std::filesystem::path, std::string> home_dir() const;
  // The user's folders: XDG_DOCUMENTS_DIR, XDG_DOWNLOAD_DIR, XDG_DESKTOP_DIR, else the usual
  // names below the home folder.
  std::expected<std::filesystem::path, std::string> document_dir() const;
  std::expected<std::filesystem::path, std::string> download_dir() const;
  std::expected<std::filesystem::path, std::string> desktop_dir() const;
  // Beside the program unless given.
  std::filesystem::path resource_dir() const;
  std::filesystem::path sidecar_dir() const;
  // The per-user folder for sockets: XDG_RUNTIME_DIR; none when it is unset or not absolute.
  std::optional<std::filesystem::path> runtime_dir() const;

  const std::string& identifier() const { return identifier_; }

 private:
  std::expected<std::filesystem::path, std::string> user_dir(const std::optional<std::string>& env,
                                                             const char* fallback) const;

  std::string identifier_;
  PathOverrides overrides_;
  std::optional<std::string> home_, data_home_, runtime_, documents_, downloads_, desktop_;
  std::filesystem::path exe_dir_;
};

}  // namespace vexora_studio::desktop
