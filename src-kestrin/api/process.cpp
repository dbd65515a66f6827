#include "api/process.hpp"

#include <cstdlib>

#include "credentials/entry_store.hpp"
#include "llm/providers/wexen.hpp"
#include "platform/process.hpp"
#include "platform/process_info.hpp"

namespace kestrin::api {
namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

log::Level parse_log_level(std::optional<std::string> v) {
  if (!v) return log::Level::Info;
  if (*v == "trace") return log::Level::Trace;
  if (*v == "debug") return log::Level::Debug;
  if (*v == "warn") return log::Level::Warn;
  if (*v == "error") return log::Level::Error;
  return log::Level::Info;
}

// The XDG rule: a relative XDG_DATA_HOME is invalid and ignored.
std::optional<std::filesystem::path> default_app_data() {
  if (auto xdg = env("XDG_DATA_HOME");
      xdg && !xdg->empty() && std::filesystem::path(*xdg).is_absolute()) {
    return std::filesystem::path(*xdg) / "com.vexora.studio";
  }
  if (auto home = env("HOME"); home && !home->empty()) {
    return std::filesystem::path(*home) / ".local" / "share" / "com.vexora.studio";
  }
  return std::nullopt;
}

}  // namespace

void ProcessEnvironment::apply(KestrinConfig& config) const {
  config.telemetry = telemetry;
  config.llm.wexen.build_environment = build_environment;
  config.hosted_service_base_url = hosted_service_base_url;
  config.fx_platform.base_url = self_hosted_platform_base_url;
  config.keyring_path = keyring_path;
}

ProcessEnvironment read_process_environment() {
  ProcessEnvironment e;
  e.log_level = parse_log_level(env("KESTRIN_LOG"));
  e.telemetry = telemetry::export_settings_from_env();
  e.build_environment = env("BUILD_ENVIRONMENT");
  auto hosted = env("HOSTED_SERVICE_BASE_URL");
  e.hosted_service_base_url = hosted && !hosted->empty()
                                  ? *hosted
                                  : std::string(llm::providers::wexen::kHostedServiceBaseUrl);
  e.self_hosted_platform_base_url = env("SELF_HOSTED_PLATFORM_BASE_URL").value_or("");
  e.default_app_data = default_app_data();
  e.keyring_path = credentials::keyring_path_from_env_value(std::getenv("E2E_KEYRING_PATH"));
  return e;
}

ProcessEnvironment prepare_process() {
  platform::prepare_process_signals();
  // What the backend reads for itself stays its own: the collector's token and headers, the
  // keyring file and the other settings above are none of a child's business.
  platform::Environment::withhold({"KESTRIN_LOG", "TELEMETRY_COLLECTOR_URL",
                                   "TELEMETRY_COLLECTOR_TOKEN", "VEXORA_STUDIO_VERSION",
                                   "SESSION_ID", "DEVICE_ID", "OTEL_*", "BUILD_ENVIRONMENT",
                                   "HOSTED_SERVICE_BASE_URL", "SELF_HOSTED_PLATFORM_BASE_URL",
                                   "E2E_KEYRING_PATH"});
  // Each connection takes a descriptor; the usual soft limit (1024) would refuse connections
  // long before the system has to.
  platform::raise_descriptor_limit();
  ProcessEnvironment e = read_process_environment();
  log::set_min_level(e.log_level);
  return e;
}

int wait_for_stop_signal() { return platform::wait_for_stop_signal(); }

}  // namespace kestrin::api
