/*
 * Derives folder paths from environment variables, the password database and the place of the
 * running program. The constructor gathers these inputs once, and the const methods only join the
 * stored values, so later changes to the environment have no effect. A folder that hangs off an
 * unknown home comes back as an error, while an absolute XDG value is used without needing a home.
 * Nothing here creates a folder or checks that it exists.
 */
#include "desktop/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <vector>

namespace vexora_studio::desktop {

namespace fs = std::filesystem;

namespace {

// An absolute value of the variable, else none: relative values are ignored as the base-folder
// rules of the desktop say.
std::optional<std::string> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || v[0] != '/') return std::nullopt;
  return std::string(v);
}

std::optional<std::string> home_from_system() {
  if (auto h = absolute_env("HOME")) return h;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no limit to report, hence the fixed size as a fallback.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* out = nullptr;
  // A user without an entry yields 0 with a null out, so both are checked. The pw_dir string lies
  // inside buf and has to be copied before returning.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &out) == 0 && out != nullptr &&
      out->pw_dir != nullptr && out->pw_dir[0] == '/') {
    return std::string(out->pw_dir);
  }
  return std::nullopt;
}

// The /proc link names the running executable however it was started. If it cannot be read the
// working folder stands in, or an empty path when that fails too.
fs::path program_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fs::current_path(ec);
  return exe.parent_path();
}

}  // namespace

PathResolver::PathResolver(std::string identifier, PathOverrides overrides)
    : identifier_(std::move(identifier)),
      overrides_(std::move(overrides)),
      home_(home_from_system()),
      data_home_(absolute_env("XDG_DATA_HOME")),
      runtime_(absolute_env("XDG_RUNTIME_DIR")),
      documents_(absolute_env("XDG_DOCUMENTS_DIR")),
      downloads_(absolute_env("XDG_DOWNLOAD_DIR")),
      desktop_(absolute_env("XDG_DESKTOP_DIR")),
      exe_dir_(program_dir()) {}

std::expected<fs::path, std::string> PathResolver::home_dir() const {
  if (!home_) return std::unexpected(std::string("unknown path: the home folder is not known"));
  return fs::path(*home_);
}

std::expected<fs::path, std::string> PathResolver::app_data_dir() const {
  // With identifier "demo", XDG_DATA_HOME=/srv/d gives /srv/d/demo; without it, HOME=/home/u gives
  // /home/u/.local/share/demo.
  if (data_home_) return fs::path(*data_home_) / identifier_;
  auto home = home_dir();
  if (!home) return std::unexpected(home.error());
  return *home / ".local" / "share" / identifier_;
}

std::expected<fs::path, std::string> PathResolver::app_log_dir() const {
  auto data = app_data_dir();
  if (!data) return data;
  return *data / "logs";
}

std::expected<fs::path, std::string> PathResolver::user_dir(const std::optional<std::string>& env,
                                                            const char* fallback) const {
  if (env) return fs::path(*env);
  auto home = home_dir();
  if (!home) return home;
  return *home / fallback;
}

std::expected<fs::path, std::string> PathResolver::document_dir() const {
  return user_dir(documents_, "Documents");
}
std::expected<fs::path, std::string> PathResolver::download_dir() const {
  return user_dir(downloads_, "Downloads");
}
std::expected<fs::path, std::string> PathResolver::desktop_dir() const {
  return user_dir(desktop_, "Desktop");
}

fs::path PathResolver::resource_dir() const { return overrides_.resources_dir.value_or(exe_dir_); }
fs::path PathResolver::sidecar_dir() const { return overrides_.sidecar_dir.value_or(exe_dir_); }

std::optional<fs::path> PathResolver::runtime_dir() const {
  if (!runtime_) return std::nullopt;
  return fs::path(*runtime_);
}

}  // namespace vexora_studio::desktop
