/*
 * Runs one script in a project's environment once the script and its working folder are shown to
 * lie within the application data folder. Control passes through the environment lookup, existence
 * checks, path resolution and containment, the completion of an unfinished install, and then the
 * run. A failed check returns its status at once, so the script is not started. A failed
 * completion does not stop the run; it is remembered and may be added to the script's stderr. A
 * script that exits non-zero is still a normal response, not an error status.
 */
#include "handlers/execute_python.hpp"

#include <filesystem>

#include "common/app_data.hpp"
#include "common/logging.hpp"
#include "common/path_safety.hpp"
#include "environments/shared_session_venv.hpp"
#include "environments/sync_venv.hpp"
#include "uv_commands/python_runner.hpp"

namespace kestrin::handlers::execute_python {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kExecutePythonTarget = "kestrin::handlers::execute_python";

}  // namespace

// Wraps the path in double quotes and puts a backslash before each backslash and quote, so the
// path's end stays clear inside a message: `C:\a` becomes `"C:\\a"`. It serves message texts only;
// the run gets the plain paths.
std::string quoted_path(const std::string& path) {
  std::string out = "\"";
  for (char c : path) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::expected<ExecutePythonResponse, Status> execute_python(platform::ChildRegistry& children,
                                                            CountingGate& python_runs,
                                                            const ExecutePythonRequest& req,
                                                            std::stop_token stop) {
  // The trailing space belongs to the prefix: id `r1` gives `[r1] `, so the log formats join it
  // with a bare `{}`. An absent or empty id adds nothing.
  const std::string pre =
      req.request_id && !req.request_id->empty() ? fmt::format("[{}] ", *req.request_id) : "";
  log::info(kExecutePythonTarget, "{}Received ExecutePython request for project: {}, script: {}",
            pre, req.project_id, req.script_path);
  log::info(kExecutePythonTarget, "{}Looking up environment for project: {}", pre, req.project_id);

  auto venv = environments::shared_session_venv_dir(req.project_id);
  if (!venv) {
    // An unregistered project answers not found. Any other lookup error is treated as a shared
    // venv that is not ready, which the caller cannot mend by naming another project, so it
    // answers internal.
    if (venv.error().kind == environments::VenvLookupError::Kind::NotRegistered) {
      log::error(kExecutePythonTarget, "{}Environment not found for project '{}'", pre,
                 req.project_id);
      return std::unexpected(
          Status::not_found(fmt::format("Environment not found for project: {}", req.project_id)));
    }
    log::error(kExecutePythonTarget, "{}Shared session venv '{}' not found in metadata", pre,
               venv.error().name);
    return std::unexpected(
        Status::internal(fmt::format("Shared session venv '{}' is not ready", venv.error().name)));
  }
  const std::string venv_dir = *venv;
  log::info(kExecutePythonTarget, "{}Environment lookup completed, venv_dir: {}", pre, venv_dir);

  std::error_code ec;
  log::debug(kExecutePythonTarget, "{}Verifying project path exists", pre);
  // With `ec`, a path that cannot be examined also yields false, so it is reported as not found
  // and nothing is thrown.
  if (!fs::exists(venv_dir, ec)) {
    log::error(kExecutePythonTarget, "{}Project path not found: {}", pre, venv_dir);
    return std::unexpected(
        Status::not_found(fmt::format("Project path not found: {}", quoted_path(venv_dir))));
  }
  log::debug(kExecutePythonTarget, "{}Verifying script path exists", pre);
  // Comes before `canonical`, which would fail on a missing file too, but with the invalid
  // argument answer instead of not found.
  if (!fs::exists(req.script_path, ec)) {
    log::error(kExecutePythonTarget, "{}Python script not found: {}", pre, req.script_path);
    return std::unexpected(
        Status::not_found(fmt::format("Python script not found: {}", req.script_path)));
  }
  log::info(kExecutePythonTarget, "{}Path verification completed", pre);
  log::debug(kExecutePythonTarget, "{}Performing security check on script path", pre);

  // `canonical` removes `..` and follows links, so the containment test sees the real location.
  // With the data folder at `/d`, the text `/d/../etc/x.py` begins with `/d` but resolves to
  // `/etc/x.py` and is refused.
  fs::path script = fs::canonical(req.script_path, ec);
  if (ec) {
    log::error(kExecutePythonTarget, "{}Failed to resolve script path: {}", pre, ec.message());
    return std::unexpected(
        Status::invalid_argument(fmt::format("Failed to resolve script path: {}", ec.message())));
  }
  // The folder is resolved as well: if it is reached through a link, a resolved script path would
  // not match its unresolved form and would be refused.
  fs::path app_data = fs::canonical(app_data_path(), ec);
  // An unset folder is tested on its own, so it cannot reach the containment test even if
  // resolving it reports no error. `why` then names the cause that applies.
  if (ec || app_data_path().empty()) {
    std::string why = ec ? ec.message() : "the application data folder is not set";
    log::error(kExecutePythonTarget, "{}Failed to resolve app data path: {}", pre, why);
    return std::unexpected(
        Status::internal(fmt::format("Failed to resolve app data path: {}", why)));
  }
  if (!lies_within(script, app_data)) {
    std::string message =
        fmt::format("Script path must be within app data folder. Script: {}, App data: {}",
                    quoted_path(script.string()), quoted_path(app_data.string()));
    log::error(kExecutePythonTarget, "{}{}", pre, message);
    return std::unexpected(Status::permission_denied(std::move(message)));
  }
  // The run gets the resolved paths that passed the check, not the texts given: a link swapped
  // after the check, or a relative path read against another folder, cannot lead it elsewhere.
  fs::path working_dir = script.parent_path();
  // Without a given folder the script runs in its own. A given one must pass the same resolution
  // and containment as the script before it replaces that default.
  if (req.working_dir) {
    fs::path dir = fs::canonical(*req.working_dir, ec);
    if (ec) {
      log::error(kExecutePythonTarget, "{}Failed to resolve working_dir path: {}", pre,
                 ec.message());
      return std::unexpected(Status::invalid_argument(
          fmt::format("Failed to resolve working_dir path: {}", ec.message())));
    }
    if (!lies_within(dir, app_data)) {
      std::string message =
          fmt::format("working_dir must be within app data folder. Dir: {}, App data: {}",
                      quoted_path(dir.string()), quoted_path(app_data.string()));
      log::error(kExecutePythonTarget, "{}{}", pre, message);
      return std::unexpected(Status::permission_denied(std::move(message)));
    }
    working_dir = std::move(dir);
  }
  log::info(kExecutePythonTarget, "{}Security check passed", pre);
  log::info(kExecutePythonTarget, "{}Spawning uv process...", pre);
  log::debug(kExecutePythonTarget,
             "{}venv_dir: {}, script_path: {}, module_spec: {}, working_dir: {}", pre, venv_dir,
             script.string(), req.module_spec.value_or("None"), working_dir.string());

  // An environment whose install was cut short is made whole before the script imports from it;
  // when that fails, the script runs and its imports report what they find.
  std::optional<std::string> broken;
  if (auto whole = environments::finish_cut_sync(uv_commands::UvContext{children, stop, {}},
                                                 req.project_id, venv_dir);
      !whole) {
    log::error(kExecutePythonTarget, "{}project {}: {}", pre, req.project_id, whole.error());
    // Only an error that begins with this constant is kept for the reply; others stay in the log.
    // The prefix is the only sign of the kind, so a message reworded without the constant would no
    // longer reach the caller.
    if (whole.error().starts_with(environments::kSharedEnvBroken)) broken = whole.error();
  }

  uv_commands::PythonRun run;
  run.env_dir = venv_dir;
  run.script_path = script;
  run.module = req.module_spec;
  run.working_dir = working_dir;
  run.env_additions = req.env_vars;
  auto out = uv_commands::run_python(run, children, python_runs, stop);
  // This branch is for a run that produced no result. A script's own failure arrives in
  // `out->exit_code` and passes on to the normal response.
  if (!out) {
    log::error(kExecutePythonTarget, "{}Failed to execute Python script for project {}: {}", pre,
               req.project_id, out.error().display());
    return std::unexpected(
        Status::internal(fmt::format("Failed to execute Python script for project {}: {}",
                                     req.project_id, out.error().display())));
  }
  log::info(kExecutePythonTarget,
            "{}uv process completed with exit_code: {}, stdout_len: {} bytes, stderr_len: {} bytes",
            pre, out->exit_code, out->stdout_text.size(), out->stderr_text.size());
  // The script's own failure is then the environment's: the step says so beside its traceback.
  if (broken && out->exit_code != 0) {
    // The note starts on its own line: stderr `ImportError: x` without a final line feed first
    // gets one, then the note and another line feed. Empty stderr gets no leading blank line. With
    // exit code 0 the text stays untouched, even if the environment was found broken.
    if (!out->stderr_text.empty() && !out->stderr_text.ends_with('\n')) out->stderr_text += '\n';
    out->stderr_text += *broken + "\n";
  }
  return ExecutePythonResponse{std::move(out->stdout_text), std::move(out->stderr_text),
                               out->exit_code, std::nullopt};
}

}  // namespace kestrin::handlers::execute_python
