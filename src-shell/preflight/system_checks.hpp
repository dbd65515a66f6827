// The checks of the machine around the application: network access to the package index and
// its file host, free space on the volume of the application data folder, and the kernel.
// None reports an error: every outcome is a result with its own message.
//
// Thread-safety: safe from any thread; each call builds what it uses.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

#include "preflight/check_result.hpp"
#include "preflight/settings.hpp"

namespace vexora_studio::preflight_checks {

// The oldest kernel line the shipped runtime and uv are supported on (the oldest long-term
// kernel of the distributions the application is built for).
inline constexpr int kMinimumKernelMajor = 4;
inline constexpr int kMinimumKernelMinor = 18;

// HEAD on the index's root address: passes on a 2xx status only.
PreflightCheckResult check_pypi_connectivity(const PreflightSettings& settings,
                                             std::stop_token stop = {});
// HEAD on the file host's root address: passes on any answer.
PreflightCheckResult check_pythonhosted_connectivity(const PreflightSettings& settings,
                                                     std::stop_token stop = {});

// The free space of the volume that holds `app_data_dir`.
PreflightCheckResult check_disk_space(const std::filesystem::path& app_data_dir,
                                      const PreflightSettings& settings);
// The verdict on a volume's free bytes (none: the system could not say).
PreflightCheckResult disk_space_result(std::optional<uint64_t> free_bytes, double minimum_free_gb);

// The running kernel and the distribution of /etc/os-release.
PreflightCheckResult check_os_compatibility();
// The verdict on a kernel release text and a distribution name (none: unreadable).
PreflightCheckResult os_compatibility_result(const std::optional<std::string>& kernel,
                                             const std::optional<std::string>& distribution);

}  // namespace vexora_studio::preflight_checks
