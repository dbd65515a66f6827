#include "environments/shared_session_venv.hpp"

#include <mutex>

#include "common/logging.hpp"
#include "common/utf8.hpp"
#include "environments/create_env.hpp"
#include "metadata/store.hpp"
#include "platform/file.hpp"
#include "uv_commands/python_runner.hpp"

namespace kestrin::environments {
namespace {

constexpr std::string_view kSharedSessionVenvTarget = "kestrin::environments::shared_session_venv";

std::mutex& creation_mutex() {
  static std::mutex mu;
  return mu;
}

// The warm-up's outcome in the log: it changes nothing else.
void log_warmup_outcome(const std::expected<platform::ProcessResult, platform::ProcessError>& run,
                        const WarmupSettings& settings) {
  if (!run) {
    log::error(kSharedSessionVenvTarget, "Pictrel warmup: failed to spawn uv command: {}",
               run.error().display());
  } else if (run->outcome == platform::Outcome::TimedOut) {
    log::error(kSharedSessionVenvTarget,
               "Pictrel warmup timed out after {} seconds; its processes were ended",
               std::chrono::duration_cast<std::chrono::seconds>(settings.timeout).count());
  } else if (run->outcome == platform::Outcome::Stopped) {
    log::info(kSharedSessionVenvTarget, "Pictrel warmup stopped");
  } else if (!run->succeeded()) {
    log::error(kSharedSessionVenvTarget, "Pictrel warmup failed (exit {}): stdout={} stderr={}",
               run->exit_code ? fmt::format("{}", *run->exit_code) : std::string("none"),
               utf8::trim(utf8::repair(run->out.bytes)), utf8::trim(utf8::repair(run->err.bytes)));
  } else {
    log::info(kSharedSessionVenvTarget, "Pictrel warmup completed successfully");
  }
}

}  // namespace

std::optional<std::string> get_env_path(const std::string& name) {
  auto data = metadata::capture_fault([] { return metadata::read_env_metadata(); });
  if (!data) {
    log::error(kSharedSessionVenvTarget, "Failed to read environment metadata: {}",
               data.error().what());
    return std::nullopt;
  }
  auto it = data->environments.find(name);
  if (it == data->environments.end()) return std::nullopt;
  return it->second.path;
}

std::expected<std::string, VenvLookupError> shared_session_venv_dir(const std::string& name) {
  auto data = metadata::capture_fault([] { return metadata::read_env_metadata(); });
  if (!data) {
    log::error(kSharedSessionVenvTarget, "Failed to read environment metadata: {}",
               data.error().what());
    return std::unexpected(VenvLookupError{VenvLookupError::Kind::NotRegistered, name});
  }
  auto it = data->environments.find(name);
  if (it == data->environments.end()) {
    return std::unexpected(VenvLookupError{VenvLookupError::Kind::NotRegistered, name});
  }
  if (it->second.env_type != EnvType::ResearchSession) return it->second.path;
  auto shared = data->environments.find(std::string(kSharedSessionEnvName));
  if (shared == data->environments.end()) {
    return std::unexpected(
        VenvLookupError{VenvLookupError::Kind::SharedNotReady, std::string(kSharedSessionEnvName)});
  }
  return shared->second.path;
}

std::expected<std::optional<std::filesystem::path>, std::string> resolve_environment_dir(
    const std::string& name) {
  auto data = metadata::capture_fault([] { return metadata::read_env_metadata(); });
  if (!data) return std::unexpected(std::string(data.error().what()));
  auto it = data->environments.find(name);
  if (it == data->environments.end()) return std::nullopt;
  if (it->second.env_type == EnvType::ResearchSession) {
    return env_folder(EnvType::ResearchSession, std::string(kSharedSessionEnvName));
  }
  if (it->second.path.empty()) return std::nullopt;
  return std::filesystem::path(it->second.path);
}

std::expected<void, Status> ensure_shared_session_venv(const uv_commands::UvContext& ctx,
                                                       bool force) {
  const std::string name(kSharedSessionEnvName);
  if (!force && get_env_path(name)) {
    log::info(kSharedSessionVenvTarget, "Shared session venv '{}' already ready (fast path)", name);
    return {};
  }
  log::info(kSharedSessionVenvTarget,
            "Shared session venv '{}' not yet ready; acquiring creation lock", name);
  std::lock_guard lock(creation_mutex());
  if (!force && get_env_path(name)) {
    log::info(kSharedSessionVenvTarget,
              "Shared session venv '{}' became ready while waiting for lock", name);
    return {};
  }
  log::info(kSharedSessionVenvTarget, "Creating shared session venv '{}' (lock held)", name);
  auto created = create_env(ctx, name, EnvType::ResearchSession, force);
  if (!created) {
    std::string message =
        fmt::format("Failed to create shared session venv '{}': {}", name, created.error().debug());
    log::error(kSharedSessionVenvTarget, "{}", message);
    return std::unexpected(Status::internal(std::move(message)));
  }
  log::info(kSharedSessionVenvTarget, "Shared session venv '{}' created successfully", name);
  return {};
}

void run_pictrel_warmup(const uv_commands::UvContext& ctx, CountingGate& python_runs, bool force,
                        const WarmupSettings& settings) {
  const std::string name(kSharedSessionEnvName);
  if (auto ensured = ensure_shared_session_venv(ctx, force); !ensured) {
    log::error(kSharedSessionVenvTarget,
               "Background creation of shared session venv '{}' failed: {}", name,
               ensured.error().debug());
    return;
  }
  auto folder = get_env_path(name);
  if (!folder) {
    log::error(kSharedSessionVenvTarget,
               "Pictrel warmup: shared session venv '{}' not found in metadata", name);
    return;
  }
  const std::filesystem::path script = std::filesystem::path(*folder) / kWarmupScriptName;
  if (auto w = platform::write_file_atomic(script, pictrel_warmup_script(), 0644); !w) {
    log::error(kSharedSessionVenvTarget, "Pictrel warmup: failed to write script to {}: {}",
               script.string(), w.error().message());
    return;
  }
  log::info(kSharedSessionVenvTarget, "Starting pictrel warmup at {}", script.string());

  uv_commands::UvCommand cmd = uv_commands::build_uv_run_command();
  cmd.arg("--directory").arg(*folder).arg("--no-sync").arg("python");
  const std::string script_text = script.string();
  cmd.arg(utf8::is_valid(script_text) ? script_text : std::string());
  platform::WaitLimits limits;
  limits.timeout = settings.timeout;
  limits.grace = settings.grace;
  // The script stays until the run has ended, or until a stop came while it waited its turn.
  if (auto place = uv_commands::take_run_place("the pictrel warmup", python_runs, ctx.stop)) {
    log_warmup_outcome(
        platform::run_process(uv_commands::to_process_spec(cmd), ctx.children, limits, ctx.stop),
        settings);
  } else {
    log::info(kSharedSessionVenvTarget, "Pictrel warmup stopped");
  }
  std::error_code ec;
  std::filesystem::remove(script, ec);
  if (ec) {
    log::info(kSharedSessionVenvTarget, "Pictrel warmup: could not remove script {}: {}",
              script.string(), ec.message());
  }
}

}  // namespace kestrin::environments
