// What the start-up checks read of the machine: the running kernel's release, the
// distribution's name and where a shared library of the system lies.
//
// Thread-safety: pure reads of the system; safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::platform {

// The kernel's release text ("6.1.0-18-amd64"); none when the system does not say.
std::optional<std::string> kernel_release();

// The distribution's display name from an os-release file (PRETTY_NAME, else NAME and
// VERSION_ID); none when the file cannot be read or names nothing.
std::optional<std::string> distribution_name(
    const std::filesystem::path& os_release = "/etc/os-release");

// The folders the dynamic loader searches by default on this system.
std::vector<std::filesystem::path> system_library_dirs();

// The first of `dirs` that holds a file named `file_name` (links followed), as a path in it.
std::optional<std::filesystem::path> find_system_library(
    std::string_view file_name, const std::vector<std::filesystem::path>& dirs);

}  // namespace kestrin::platform
