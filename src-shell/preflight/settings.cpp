/*
 * Builds the settings of the start-up checks from environment variables and cuts the host out of
 * an address. Each override writes to its field only when it is usable, so otherwise the default
 * already in PreflightSettings stands.
 */
#include "preflight/settings.hpp"

#include "common/logging.hpp"
#include "platform/system_info.hpp"
#include "preflight/check_result.hpp"

namespace vexora_studio::preflight_checks {

namespace log = kestrin::log;

namespace {

bool is_web_address(std::string_view url) {
  return url.starts_with("http://") || url.starts_with("https://");
}

void take_address(const kestrin::platform::Environment& env, std::string_view name,
                  std::string& slot) {
  auto value = env.get(name);
  // Unset and empty count alike: the slot keeps its default, without a warning.
  if (!value || value->empty()) return;
  if (!is_web_address(*value)) {
    log::warn(kChecksTarget, "Ignoring {}: not an http or https address", name);
    return;
  }
  slot = *value;
}

}  // namespace

PreflightSettings settings_from_environment(const kestrin::platform::Environment& env) {
  PreflightSettings s;
  take_address(env, "PREFLIGHT_INDEX_URL", s.index_url);
  take_address(env, "PREFLIGHT_FILES_URL", s.files_url);
  s.library_dirs = kestrin::platform::system_library_dirs();
  return s;
}

std::string host_name(std::string_view url) {
  if (size_t scheme = url.find("://"); scheme != std::string_view::npos) {
    url.remove_prefix(scheme + 3);
  }
  url = url.substr(0, url.find_first_of("/?#"));
  if (size_t at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  // A bracketed IPv6 host is full of colons, so it must leave before the port cut: "[::1]:8080"
  // gives "[::1]".
  if (url.starts_with('[')) return std::string(url.substr(0, url.find(']') + 1));
  return std::string(url.substr(0, url.find(':')));
}

}  // namespace vexora_studio::preflight_checks
