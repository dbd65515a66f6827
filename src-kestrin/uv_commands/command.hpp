// The one way a uv command is prepared. build_uv_command turns a subcommand and a TLS strategy
// into the program, its first arguments and the changes to the inherited environment: the
// Python selection (the shipped interpreter when it is extracted, else the runtime version with
// only uv-managed interpreters), "--native-tls" for the two native strategies, the cache folder
// under the application data folder, UV_HTTP_TIMEOUT, the eight Python variables that would
// redirect the interpreter removed, the proxy and certificate variables passed on (certificate
// variables only for the strategy that uses them), and the UV_ variables of the passthrough list
// from this process or, failing that, from the settings file. Callers append their own
// arguments. Variable values are never logged.
//
// A UvContext carries what running a command needs: the registry that owns every child, the
// stop token of the work on whose behalf it runs, and the wait limits.
//
// Thread-safety: safe from any thread.
#pragma once

#include <array>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "metadata/env_data.hpp"
#include "platform/process.hpp"
#include "uv_commands/settings_file.hpp"

namespace kestrin::uv_commands {

using metadata::SslStrategy;

// The version of the shipped Python runtime, used where no extracted interpreter is known.
inline constexpr std::string_view kPythonVersion = "3.11";

inline constexpr std::array<std::string_view, 8> kClearedPythonVars = {
    "PYTHONHOME",   "PYTHONPATH",     "VIRTUAL_ENV",   "CONDA_DEFAULT_ENV",
    "CONDA_PREFIX", "PYTHONUSERBASE", "PYTHONSTARTUP", "PYTHONEXECUTABLE"};
inline constexpr std::array<std::string_view, 11> kProxyAndCertVars = {
    "HTTP_PROXY", "http_proxy", "HTTPS_PROXY",   "https_proxy",  "ALL_PROXY",      "all_proxy",
    "NO_PROXY",   "no_proxy",   "SSL_CERT_FILE", "SSL_CERT_DIR", "SSL_CLIENT_CERT"};
inline constexpr std::array<std::string_view, 21> kUvPassthroughVars = {"UV_INDEX_URL",
                                                                        "UV_INDEX",
                                                                        "UV_EXTRA_INDEX_URL",
                                                                        "UV_FIND_LINKS",
                                                                        "UV_NO_CACHE",
                                                                        "UV_CONCURRENT_DOWNLOADS",
                                                                        "UV_CONCURRENT_INSTALLS",
                                                                        "UV_NO_PROGRESS",
                                                                        "UV_PREVIEW",
                                                                        "UV_LINK_MODE",
                                                                        "UV_COMPILE_BYTECODE",
                                                                        "UV_NO_BUILD_ISOLATION",
                                                                        "UV_CUSTOM_COMPILE_COMMAND",
                                                                        "UV_EXCLUDE_NEWER",
                                                                        "UV_SYSTEM_PYTHON",
                                                                        "UV_BREAK_SYSTEM_PACKAGES",
                                                                        "UV_NATIVE_TLS",
                                                                        "UV_NO_SYNC",
                                                                        "UV_LOCKED",
                                                                        "UV_FROZEN",
                                                                        "UV_PROJECT_ENVIRONMENT"};

// "native-tls-with-cert-file", "native-tls-system-certs", "rustls": for log records only.
std::string_view display_name(SslStrategy s);

// One change to the inherited environment: set to a value, or removed (no value).
struct EnvChange {
  std::string name;
  std::optional<std::string> value;
  bool operator==(const EnvChange&) const = default;
};

struct UvCommand {
  std::string program;
  std::vector<std::string> args;
  // Applied in order on top of the base environment.
  std::vector<EnvChange> env_changes;

  UvCommand& arg(std::string a) {
    args.push_back(std::move(a));
    return *this;
  }
  // Sets a variable after the builder's changes, so it wins over them.
  UvCommand& set_env(std::string name, std::string value);
  // The environment a child gets: `base` with the changes applied.
  platform::Environment environment(
      const platform::Environment& base = platform::Environment::inherited()) const;
  // The program and every argument, for log records.
  std::string display() const;
};

// What the builder reads from the process. current_inputs() takes it from the path slots, the
// application data folder, this process's environment and the settings file.
struct UvInputs {
  platform::Environment process_env = platform::Environment::exactly({});
  SettingsMap settings;
  std::string sidecar_path;
  std::string python_binary;
  std::optional<std::string> cache_dir;
};
UvInputs current_inputs();

// The sidecar folder joined with the uv program's name; the bare name while the slot is empty.
std::string uv_executable_path();
std::string uv_executable_path_in(const std::string& sidecar_path);

// <application data>/uv-cache, created with its parents when missing; none when it cannot be
// created (logged as a warning).
std::optional<std::string> uv_cache_dir();

UvCommand build_uv_command(std::string_view subcommand, SslStrategy strategy);
UvCommand build_uv_command(std::string_view subcommand, SslStrategy strategy,
                           const UvInputs& inputs);

// The strategy saved in the metadata file, or none (also when the file cannot be read).
std::optional<SslStrategy> saved_ssl_strategy();

// "run" with the saved strategy, NativeTlsWithCertFile when none is saved.
UvCommand build_uv_run_command();

struct UvContext {
  platform::ChildRegistry& children;
  std::stop_token stop;
  // No time-out unless a caller sets one; a stop ends the run in any case.
  platform::WaitLimits limits;
};

// The process description of `command`: its program and arguments, standard input from the null
// device, both outputs captured, the working folder given (empty: this process's).
platform::ProcessSpec to_process_spec(const UvCommand& command,
                                      const std::filesystem::path& working_dir = {});

}  // namespace kestrin::uv_commands
