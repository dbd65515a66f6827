/*
 * Builds the fixed Linux paths of the Python interpreters, and asks the system for what may be
 * absent: site-packages folders, the browser and the running program's own file. What cannot be
 * found comes back as an empty result.
 */
#include "platform/programs.hpp"

#include <unistd.h>

namespace kestrin::platform {

std::string executable_file_name(std::string_view stem) { return std::string(stem); }

std::filesystem::path venv_interpreter(const std::filesystem::path& env_folder) {
  return env_folder / ".venv" / "bin" / "python";
}

std::vector<std::filesystem::path> venv_site_packages(const std::filesystem::path& env_folder) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  // A missing lib folder sets ec, so the loop body never runs and the result is empty.
  for (auto it = std::filesystem::directory_iterator(env_folder / ".venv" / "lib", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::filesystem::path site = it->path() / "site-packages";
    // A separate error code keeps a failed check of one entry from ending the loop, whose
    // condition reads ec.
    std::error_code is_dir;
    if (it->path().filename().string().starts_with("python") &&
        std::filesystem::is_directory(site, is_dir)) {
      out.push_back(site);
    }
  }
  return out;
}

std::filesystem::path runtime_interpreter_relative_path() {
  return std::filesystem::path("python") / "bin" / "python3";
}

std::optional<std::string> system_browser_path() {
  constexpr const char* kChromium = "/usr/bin/chromium";
  if (::access(kChromium, X_OK) != 0) return std::nullopt;
  return std::string(kChromium);
}

std::optional<std::filesystem::path> own_executable_path() {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return p;
}

std::optional<std::string> home_folder(const Environment& env) {
  auto home = env.get("HOME");
  // An empty HOME counts as unset, since a path joined to it would be relative.
  if (!home || home->empty()) return std::nullopt;
  return home;
}

}  // namespace kestrin::platform
