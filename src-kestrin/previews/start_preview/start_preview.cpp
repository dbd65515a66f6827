/*
 * Starts the app process of a project and returns the port it was given. start_preview_internal
 * refuses bad ids and variables first, then takes two folders from one reading of the metadata:
 * the project's own and that of its Python environment, which may belong to another entry. A
 * preview that PreviewProcesses already holds is returned early. Otherwise the environment is
 * completed, support files are written, a port is leased, the log folder is made, and the process
 * is launched and recorded. The order matters: refusals come before the launch, and a process that
 * cannot be recorded afterwards is stopped again.
 */
#include "previews/start_preview/start_preview.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <system_error>

#include "common/app_data.hpp"
#include "common/logging.hpp"
#include "common/path_safety.hpp"
#include "environments/shared_session_venv.hpp"
#include "environments/sync_venv.hpp"
#include "metadata/store.hpp"
#include "platform/process_info.hpp"

namespace kestrin::previews::start_preview {

namespace {

constexpr std::string_view kStartPreviewTarget = "kestrin::handlers::start_preview";

// The variables the backend sets for every preview besides PORT, which a request may replace.
constexpr std::array<std::string_view, 9> kBackendPreviewVars = {
    "HOME",
    "HOST",
    "FLARN_DEBUG",
    "LOG_LEVEL",
    "FLARN_SUPPRESS_CALLBACK_EXCEPTIONS",
    "PROJECT_ID",
    "VEXORA_STUDIO_KESTRIN_URL",
    "VEXORA_STUDIO_PARENT_PID",
    "VEXORA_STUDIO_ALLOWED_ORIGINS"};

// Letters, digits and "_", not starting with a digit.
bool plain_identifier(std::string_view name) {
  // The empty test must come first, because name[0] is read right after it.
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// The prefixes refuse whole families, so LD_PRELOAD and PYTHONPATH are caught without being
// listed. PATH is compared as a whole name, so PATH_INFO is not refused by that test.
bool refused_name(std::string_view name) {
  if (name.starts_with("LD_") || name.starts_with("PYTHON") || name.starts_with("UV_") ||
      name == "PATH") {
    return true;
  }
  const auto& cleared = uv_commands::kClearedPythonVars;
  return std::find(kBackendPreviewVars.begin(), kBackendPreviewVars.end(), name) !=
             kBackendPreviewVars.end() ||
         std::find(cleared.begin(), cleared.end(), name) != cleared.end();
}

}  // namespace

std::expected<void, std::string> check_preview_env_vars(const EnvVars& vars) {
  // The map is sorted by name, so the variable reported is the first refused one in that order,
  // not in the order of the request.
  for (const auto& [name, value] : vars) {
    if (!plain_identifier(name)) {
      // The debug format quotes and escapes the name, so spaces and control characters in it show
      // up in the message.
      return std::unexpected(fmt::format(
          "The environment variable name {:?} is not a plain identifier (letters, digits and _)",
          name));
    }
    if (refused_name(name)) {
      return std::unexpected(
          fmt::format("The environment variable {} cannot be set for an app preview", name));
    }
  }
  return {};
}

std::expected<uint16_t, std::string> start_preview_internal(
    preview_process::PreviewProcesses& processes, const std::string& project_id,
    const EnvVars& env_vars, std::stop_token st) {
  namespace pp = preview_process;
  log::info(kStartPreviewTarget, "Starting preview internally for project: {}", project_id);
  // The id names the log's folder.
  if (!is_single_path_segment(project_id)) {
    return std::unexpected(fmt::format("Invalid project id: {}", project_id));
  }
  if (auto checked = check_preview_env_vars(env_vars); !checked) {
    return std::unexpected(checked.error());
  }

  // A fault while reading comes back as a value and is turned into this function's error text.
  // `envs`, `project` and `venv` below all point into `data`, so it has to live as long as they
  // are used.
  auto data = metadata::capture_fault([] { return metadata::read_env_metadata(); });
  if (!data) {
    return std::unexpected(
        fmt::format("Failed to read environment metadata: {}", data.error().what()));
  }
  const auto& envs = data->environments;
  auto project = envs.find(project_id);
  if (project == envs.end()) {
    return std::unexpected(fmt::format("Environment not found for project: {}", project_id));
  }
  const std::filesystem::path project_dir = project->second.path;
  auto venv = project;
  // Borrowing is followed for one step only: if A borrows from B and B borrows from C, A gets the
  // folder of B.
  if (project->second.borrow_venv_from) {
    venv = envs.find(*project->second.borrow_venv_from);
    if (venv == envs.end()) {
      return std::unexpected(fmt::format("Referenced venv environment '{}' is not ready",
                                         *project->second.borrow_venv_from));
    }
  }
  // Tests the entry reached so far, not the project itself, so a project that borrows from a
  // research session ends at the shared environment too.
  if (venv->second.env_type == metadata::EnvType::ResearchSession) {
    const std::string shared(environments::kSharedSessionEnvName);
    venv = envs.find(shared);
    if (venv == envs.end()) {
      return std::unexpected(fmt::format("Shared session venv '{}' is not ready", shared));
    }
  }
  const std::filesystem::path venv_dir = venv->second.path;

  // A preview of ours that still runs is adopted by its own record, which also heals a record
  // the metadata lost meanwhile.
  if (auto own = processes.own_preview(project_id)) {
    log::info(kStartPreviewTarget, "Preview already running with PID {} on port {}", own->pid,
              own->port);
    (void)pp::record_preview_service(project_id, own->pid, own->port);
    return own->port;
  }
  if (project->second.services) {
    // These entries are only logged. A recorded pid that is not in our own table is neither
    // adopted nor signalled, and the start goes on with a new process.
    for (const auto& s : *project->second.services) {
      if (s.service_type != metadata::ServiceType::Preview || !s.pid) continue;
      log::info(kStartPreviewTarget, "Preview PID {} found in config but process is not running",
                *s.pid);
    }
  }

  std::error_code ec;
  // With the error-code overload a path that cannot be examined gives false, so it is reported as
  // not found instead of throwing.
  if (!std::filesystem::is_directory(venv_dir, ec)) {
    return std::unexpected(
        fmt::format("Virtual environment path not found: {}", venv_dir.string()));
  }
  const auto app_file = project_dir / kAppFile;
  if (!std::filesystem::is_regular_file(app_file, ec)) {
    return std::unexpected(fmt::format("app.py not found in project: {}", project_id));
  }
  // An environment whose install was cut short is made whole before the app imports from it;
  // when that fails, the app starts and its imports report what they find.
  if (auto whole = environments::finish_cut_sync(
          uv_commands::UvContext{processes.children(), st, {}}, venv->first, venv_dir);
      !whole) {
    log::error(kStartPreviewTarget, "Preview of project {}: {}", project_id, whole.error());
    // The app could import nothing of the studio's: the preview fails with the reason.
    if (whole.error().starts_with(environments::kSharedEnvBroken)) {
      return std::unexpected(whole.error());
    }
  }
  // Done before the launch so that the app finds the files when it imports them. A failed write is
  // only logged and does not stop the start.
  previews::write_injected_preview_files(project_dir, processes.support_files());

  // Leased only after the sync, which can take long, so that a port is not held through it. The
  // number is copied out because the lease itself is moved into launch.
  auto lease = pp::allocate_preview_port(processes);
  if (!lease) return std::unexpected(std::string(pp::kNoFreePort));
  const uint16_t port = lease->port();
  log::info(kStartPreviewTarget, "Using port {} for project {}'s preview", port, project_id);

  const auto log_path = preview_log_path(app_data_path(), project_id);
  // PreviewLog::open creates the file but not its folder, so the folder has to be there before the
  // launch.
  std::filesystem::create_directories(log_path.parent_path(), ec);
  if (ec) return std::unexpected(fmt::format("Failed to create log directory: {}", ec.message()));
  log::debug(kStartPreviewTarget, "Log file path: {}", log_path.string());

  auto command = processes.launch_command()({venv_dir, project_dir, app_file});
  command.set_env("PORT", std::to_string(port));
  command.set_env("HOST", std::string(pp::kAppListenAddress));
  command.set_env("FLARN_DEBUG", "True");
  command.set_env("LOG_LEVEL", "DEBUG");
  command.set_env("FLARN_SUPPRESS_CALLBACK_EXCEPTIONS", "True");
  command.set_env("PROJECT_ID", project_id);
  command.set_env("VEXORA_STUDIO_KESTRIN_URL",
                  fmt::format("http://127.0.0.1:{}", processes.backend_http_port()));
  command.set_env("VEXORA_STUDIO_PARENT_PID", std::to_string(platform::current_pid()));
  // The shim and the support module let only these pages (and the backend's own) embed the app.
  command.set_env("VEXORA_STUDIO_ALLOWED_ORIGINS",
                  fmt::format("{}", fmt::join(processes.allowed_origins(), ",")));
  // Applied last so that a request's PORT replaces the one set above. The names checked at the
  // start keep the other variables set here out of reach.
  for (const auto& [name, value] : env_vars) command.set_env(name, value);
  const platform::ProcessSpec spec = uv_commands::to_process_spec(command, project_dir);
  log::info(kStartPreviewTarget, "Starting preview process with command: {}", command.display());

  auto pid = processes.launch(project_id, spec, std::move(*lease), log_path);
  if (!pid) return std::unexpected(pid.error());
  log::info(kStartPreviewTarget, "Preview process for project {} started with PID: {}", project_id,
            *pid);
  // The pid is known only after the launch, so recording cannot come earlier, and its failure has
  // to undo the launch.
  if (!pp::record_preview_service(project_id, *pid, port)) {
    // A preview the metadata does not name could never be stopped through it.
    processes.stop(project_id, *pid);
    return std::unexpected(fmt::format(
        "Failed to record the preview service of project {} in the environment metadata",
        project_id));
  }
  log::info(kStartPreviewTarget, "Preview started successfully for project {} at localhost:{}",
            project_id, port);
  return port;
}

}  // namespace kestrin::previews::start_preview
