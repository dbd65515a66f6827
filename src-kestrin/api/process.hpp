// The process set-up that every host of the backend (the kestrind executable, the desktop
// shell's in-process host) runs once, first thing, before any thread exists: SIGPIPE ignored,
// the stop signals blocked for every thread (one thread takes them with wait_for_stop_signal),
// the open-descriptor limit raised to its maximum, and the environment read once. Nothing reads the
// environment after this: what it holds is handed to the backend through its KestrinConfig.
//
// Thread-safety: prepare_process() before any other thread runs; the rest from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "api/config.hpp"
#include "common/logging.hpp"
#include "platform/process_signals.hpp"
#include "telemetry/telemetry.hpp"

namespace kestrin::api {

// What the backend takes from the environment of its process.
struct ProcessEnvironment {
  // KESTRIN_LOG: trace, debug, info, warn or error; anything else is info.
  log::Level log_level = log::Level::Info;
  // TELEMETRY_COLLECTOR_URL, TELEMETRY_COLLECTOR_TOKEN, the version and id variables and the
  // standard OTEL_* variables of the trace export.
  telemetry::ExportSettings telemetry;
  // BUILD_ENVIRONMENT, sent with every LLM request; none when unset.
  std::optional<std::string> build_environment;
  // HOSTED_SERVICE_BASE_URL: the hosted account service's origin, shared by its clients.
  std::string hosted_service_base_url;
  // SELF_HOSTED_PLATFORM_BASE_URL: where the self-hosted platform's GraphQL and git addresses are
  // reached instead of the host's own; empty when unset.
  std::string self_hosted_platform_base_url;
  // $XDG_DATA_HOME/com.vexora.studio, or $HOME/.local/share/com.vexora.studio when XDG_DATA_HOME
  // is unset, empty or not absolute; none without either.
  std::optional<std::filesystem::path> default_app_data;
  // E2E_KEYRING_PATH, when it is set to a non-empty UTF-8 text: the keyring file that selects the
  // file stores for credentials and sign-in tokens.
  std::optional<std::filesystem::path> keyring_path;

  // Copies what the backend's configuration takes from the environment into `config`.
  void apply(KestrinConfig& config) const;
};

// Reads the environment (no other effect).
ProcessEnvironment read_process_environment();

// The whole set-up: the signals, the environment snapshot and its log level applied, and every
// variable the backend reads for itself (those above, with the OTEL_ variables and their export
// headers) withheld from the environments of child processes.
ProcessEnvironment prepare_process();

using platform::signal_name;
using platform::stop_signal_sentence;
// Blocks until a stop signal (SIGINT, SIGTERM, SIGHUP) arrives; its number. REQUIRES:
// prepare_process() ran first.
int wait_for_stop_signal();

}  // namespace kestrin::api
