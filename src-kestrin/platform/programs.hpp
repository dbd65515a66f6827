// How this platform names the programs the backend ships and finds the user's home folder: the
// file name of a sidecar program, the archive of the shipped Python runtime and where its
// interpreter lies inside the unpacked tree, where a virtual environment keeps its interpreter
// and its packages, the browser that renders chart thumbnails, and the file of the running
// program.
//
// Thread-safety: pure functions.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.hpp"

namespace kestrin::platform {

// The file name of a program called `stem` ("uv" here; other systems add a suffix).
std::string executable_file_name(std::string_view stem);

// The runtime archive of the resources folder, named after the one target it is built for.
inline constexpr std::string_view kPythonRuntimeArchiveName =
    "python-x86_64-unknown-linux-gnu.tar.gz";

// The interpreter inside the unpacked runtime, relative to the extraction folder: the archive
// holds the runtime under a top-level folder "python".
std::filesystem::path runtime_interpreter_relative_path();

// The interpreter of the virtual environment ".venv" of an environment folder.
std::filesystem::path venv_interpreter(const std::filesystem::path& env_folder);

// The folders of the virtual environment ".venv" of an environment folder that its installed
// packages lie in (site-packages below each interpreter version's lib folder); empty when it has
// none.
std::vector<std::filesystem::path> venv_site_packages(const std::filesystem::path& env_folder);

// The browser figure thumbnails are rendered with: the distribution's chromium when it is
// installed; none otherwise.
std::optional<std::string> system_browser_path();

// The file this process was started from, links resolved; none when the system does not say.
std::optional<std::filesystem::path> own_executable_path();

// The user's home folder as `env` gives it (HOME); none when unset or empty.
std::optional<std::string> home_folder(const Environment& env);

}  // namespace kestrin::platform
