// What the start-up checks read of the machine: the running kernel's release, the
// distribution's name, where a shared library of the system lies, and a snapshot of processors,
// memory and the root file system for the start-up's system report.
//
// Thread-safety: pure reads of the system; safe from any thread.
#pragma once

#include <cstdint>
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

struct ProcessorInfo {
  std::string brand;
  uint64_t frequency_mhz = 0;
};

struct DiskInfo {
  std::string mount_point;
  uint64_t total_bytes = 0;
  uint64_t available_bytes = 0;
  std::string kind;  // "HDD", "SSD" or "Unknown"
};

struct SystemSnapshot {
  std::vector<ProcessorInfo> processors;  // one per logical processor
  uint64_t total_memory_bytes = 0;
  uint64_t available_memory_bytes = 0;
  std::optional<DiskInfo> disk;  // the root file system
};

// Read fresh at each call from /proc and the root file system; what cannot be read stays empty.
SystemSnapshot system_snapshot();

}  // namespace kestrin::platform
