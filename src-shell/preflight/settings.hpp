// The addresses and bounds of the start-up checks. The two addresses are read once at start
// from PREFLIGHT_INDEX_URL and PREFLIGHT_FILES_URL, so that a mirror (or a test) can stand in for
// the public package index and its file host.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.hpp"

namespace vexora_studio::preflight_checks {

inline constexpr std::string_view kDefaultIndexUrl = "https://pypi.org";
inline constexpr std::string_view kDefaultFilesUrl = "https://files.pythonhosted.org";

struct PreflightSettings {
  // The package index's root address: the first connectivity check and the HTTPS test of the
  // interpreter go there.
  std::string index_url = std::string(kDefaultIndexUrl);
  // The root address of the host that serves the index's package files.
  std::string files_url = std::string(kDefaultFilesUrl);
  // Total time of each connectivity request.
  std::chrono::milliseconds request_timeout{5000};
  // How long the uv check waits for its test environment.
  std::chrono::milliseconds uv_sync_timeout{30000};
  // Less free space than this many GiB on the application data folder's volume fails the disk
  // check; exactly this much passes.
  double minimum_free_gb = 20.0;
  // Where the OpenSSL check looks for the system's libssl.so.3.
  std::vector<std::filesystem::path> library_dirs;
};

// The defaults with the two addresses taken from `env` where it sets them. A value that is not
// an http or https address is ignored with a warning, so that the checks never open a local
// file or another scheme in its place.
PreflightSettings settings_from_environment(
    const kestrin::platform::Environment& env = kestrin::platform::Environment::inherited());

// The host of an address, without scheme, user-info, port or path ("files.pythonhosted.org").
std::string host_name(std::string_view url);

}  // namespace vexora_studio::preflight_checks
