/*
 * Puts together uv command lines and the environment changes that go with them, without starting a
 * process. current_inputs gathers the process environment, the settings and the path slots into
 * one value, and build_uv_command derives the command from that value, so equal inputs give equal
 * commands. Changes to the environment stay an ordered list of values and removals until
 * to_process_spec has them applied. build_uv_run_command takes the TLS strategy from the saved
 * metadata and then follows the same path.
 */
#include "uv_commands/command.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <filesystem>

#include "common/app_data.hpp"
#include "common/logging.hpp"
#include "common/utf8.hpp"
#include "metadata/store.hpp"
#include "platform/programs.hpp"
#include "utils/global_state.hpp"

namespace kestrin::uv_commands {
namespace {

constexpr std::string_view kCommandTarget = "kestrin::uv_commands";
constexpr std::string_view kMethodsTarget = "kestrin::utils::methods";

// Present with a value that is valid Unicode.
std::optional<std::string> set_in(const platform::Environment& env, std::string_view name) {
  // A value that is not valid Unicode counts as unset, so for a passthrough variable the settings
  // file is asked next.
  auto v = env.get(name);
  if (!v || !utf8::is_valid(*v)) return std::nullopt;
  return v;
}

template <size_t N>
std::vector<std::string_view> names_set(const platform::Environment& env,
                                        const std::array<std::string_view, N>& list) {
  std::vector<std::string_view> out;
  for (auto name : list) {
    if (set_in(env, name)) out.push_back(name);
  }
  return out;
}

// The names that are kept only under NativeTlsWithCertFile. Any other name in kProxyAndCertVars is
// passed on under every strategy.
bool certificate_variable(std::string_view name) {
  return name == "SSL_CERT_DIR" || name == "SSL_CLIENT_CERT" || name == "SSL_CERT_FILE";
}

}  // namespace

std::string_view display_name(SslStrategy s) {
  switch (s) {
    case SslStrategy::NativeTlsWithCertFile:
      return "native-tls-with-cert-file";
    case SslStrategy::NativeTlsSystemCerts:
      return "native-tls-system-certs";
    case SslStrategy::Rustls:
      return "rustls";
  }
  // With no default label the compiler can warn about an enumerator left out above; this line
  // answers for a value outside the enum.
  return "rustls";
}

// Appends without looking for an earlier change of the same name; environment() lets the later one
// win.
UvCommand& UvCommand::set_env(std::string name, std::string value) {
  env_changes.push_back({std::move(name), std::move(value)});
  return *this;
}

// Works on a copy of `base` and applies the changes in list order: a removal of X followed by X=1
// leaves X=1, and the other way round leaves X unset.
platform::Environment UvCommand::environment(const platform::Environment& base) const {
  platform::Environment env = base;
  for (const auto& change : env_changes) {
    if (change.value) {
      env.set(change.name, *change.value);
    } else {
      env.unset(change.name);
    }
  }
  return env;
}

// Arguments are joined without quoting, so "a b" reads like two arguments; the text cannot be
// split back into the real list.
std::string UvCommand::display() const {
  return fmt::format("{} {}", program, fmt::join(args, " "));
}

UvInputs current_inputs() {
  UvInputs in;
  in.process_env = platform::Environment::inherited();
  in.settings = settings_file_map();
  in.sidecar_path = utils::global_sidecar_path();
  in.python_binary = utils::global_python_binary_path();
  // This may create the cache folder on disk, so gathering the inputs is not a pure read.
  in.cache_dir = uv_cache_dir();
  return in;
}

std::string uv_executable_path_in(const std::string& sidecar_path) {
  std::string name = platform::executable_file_name("uv");
  // With no sidecar folder the bare program name is returned, without any path.
  if (sidecar_path.empty()) return name;
  return (std::filesystem::path(sidecar_path) / name).string();
}

std::string uv_executable_path() { return uv_executable_path_in(utils::global_sidecar_path()); }

std::optional<std::string> uv_cache_dir() {
  std::filesystem::path dir = std::filesystem::path(app_data_path()) / "uv-cache";
  std::error_code ec;
  // Failures are reported through `ec`. If exists() itself fails it gives false, and
  // create_directories then sets `ec` anew; a folder made by another thread in between is no
  // error.
  if (!std::filesystem::exists(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    if (ec) {
      log::warn(kCommandTarget, "Failed to create UV cache directory: {}", ec.message());
      return std::nullopt;
    }
  }
  std::string text = dir.string();
  // Callers see the same empty result as for a folder that could not be created, but no warning is
  // logged here.
  if (!utf8::is_valid(text)) return std::nullopt;
  return text;
}

UvCommand build_uv_command(std::string_view subcommand, SslStrategy strategy) {
  return build_uv_command(subcommand, strategy, current_inputs());
}

UvCommand build_uv_command(std::string_view subcommand, SslStrategy strategy, const UvInputs& in) {
  const platform::Environment& penv = in.process_env;
  // These three checks only write log lines and do not shape the command. They list names without
  // values, since a proxy address can carry a password.
  if (auto set = names_set(penv, kClearedPythonVars); !set.empty()) {
    log::debug(kCommandTarget, "Python env vars detected, clearing for UV run: {}",
               fmt::join(set, ", "));
  }
  if (auto set = names_set(penv, kProxyAndCertVars); !set.empty()) {
    log::debug(kCommandTarget, "Proxy/SSL env vars detected for UV: {}", fmt::join(set, ", "));
  }
  if (auto set = names_set(penv, kUvPassthroughVars); !set.empty()) {
    log::debug(kCommandTarget, "UV env vars detected, will pass through: {}", fmt::join(set, ", "));
  }

  UvCommand cmd;
  log::debug(kCommandTarget, "using sidecar path: {}", in.sidecar_path);
  cmd.program = uv_executable_path_in(in.sidecar_path);
  log::debug(kCommandTarget, "constructed uv path: {}", cmd.program);
  cmd.arg(std::string(subcommand));

  // An extracted interpreter is named by its path. Otherwise uv gets a version to look for, and
  // only-managed keeps it from taking a Python installed on the system.
  if (!in.python_binary.empty()) {
    cmd.arg("--python").arg(in.python_binary);
    log::debug(kCommandTarget, "using extracted Python binary: {}", in.python_binary);
  } else {
    cmd.arg("--python").arg(std::string(kPythonVersion));
    cmd.arg("--python-preference").arg("only-managed");
    log::debug(kCommandTarget, "using Python version: {}", kPythonVersion);
  }

  // Both native strategies give the same flag; they differ only in whether the certificate
  // variables are kept further down.
  if (strategy == SslStrategy::Rustls) {
    log::debug(kCommandTarget, "Using SSL strategy: {} (UV default)", display_name(strategy));
  } else {
    cmd.arg("--native-tls");
    log::debug(kCommandTarget, "Using SSL strategy: {}", display_name(strategy));
  }

  if (in.cache_dir) cmd.arg("--cache-dir").arg(*in.cache_dir);

  // Being first in the list, this value gives way to any later change of the same name.
  cmd.env_changes.push_back({"UV_HTTP_TIMEOUT", "60"});
  // Removals are recorded for every name, set or not, because environment() may be given a base
  // other than the environment read here.
  for (auto name : kClearedPythonVars) cmd.env_changes.push_back({std::string(name), std::nullopt});

  for (auto name : kProxyAndCertVars) {
    auto value = set_in(penv, name);
    if (!value) continue;
    // With SSL_CERT_FILE set, NativeTlsWithCertFile records its value, while the other strategies
    // record a removal. Skipping the name would not be enough: the child would still get it from
    // the base environment.
    if (strategy != SslStrategy::NativeTlsWithCertFile && certificate_variable(name)) {
      cmd.env_changes.push_back({std::string(name), std::nullopt});
      log::debug(kMethodsTarget, "Removing {} for SSL strategy: {}", name, display_name(strategy));
    } else {
      cmd.env_changes.push_back({std::string(name), *value});
    }
  }

  std::vector<std::string_view> passed;
  for (auto name : kUvPassthroughVars) {
    std::optional<std::string> value = set_in(penv, name);
    std::string_view source = "environment";
    // The process environment wins: with "a" there and "b" in the settings, uv gets "a"; the
    // settings count only when the environment has no usable value.
    if (!value) {
      if (auto it = in.settings.find(std::string(name)); it != in.settings.end()) {
        value = it->second;
        source = "config file";
      }
    }
    if (!value) continue;
    cmd.env_changes.push_back({std::string(name), *value});
    log::debug(kCommandTarget, "Passing {} to uv (from {})", name, source);
    passed.push_back(name);
  }
  if (!passed.empty()) {
    log::info(kCommandTarget, "UV environment variables passed through: {}",
              fmt::join(passed, ", "));
  }
  return cmd;
}

// A failed read and metadata without a strategy both give an empty result; only the failure is
// warned about, and a uv run can still be built.
std::optional<SslStrategy> saved_ssl_strategy() {
  auto data = metadata::capture_fault([] { return metadata::read_env_metadata_shared(); });
  if (!data) {
    log::warn(kCommandTarget, "Could not read the saved SSL strategy: {}", data.error().what());
    return std::nullopt;
  }
  return (*data)->kestrin.ssl_strategy;
}

UvCommand build_uv_run_command() {
  std::optional<SslStrategy> saved = saved_ssl_strategy();
  if (saved) {
    log::debug(kCommandTarget, "Using saved SSL strategy: {}", display_name(*saved));
  } else {
    log::debug(kCommandTarget,
               "No saved SSL strategy found, will use default (detection happens on first UV "
               "command with retry)");
  }
  // The fallback adds --native-tls and keeps the certificate variables; it is not written back to
  // the metadata here.
  return build_uv_command("run", saved.value_or(SslStrategy::NativeTlsWithCertFile));
}

platform::ProcessSpec to_process_spec(const UvCommand& command,
                                      const std::filesystem::path& working_dir) {
  platform::ProcessSpec spec;
  spec.argv.reserve(command.args.size() + 1);
  // The program takes the first place and each argument stays an element of its own, so spaces
  // inside one need no quoting.
  spec.argv.push_back(command.program);
  spec.argv.insert(spec.argv.end(), command.args.begin(), command.args.end());
  spec.environment = command.environment();
  spec.working_dir = working_dir;
  return spec;
}

}  // namespace kestrin::uv_commands
