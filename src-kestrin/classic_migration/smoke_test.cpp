/*
 * Starts a migrated app once as a detached child, polls it over HTTP and records how that went;
 * run_smoke_test drives the whole sequence. Two reader tasks carry the child's output line by line
 * through pump into the backend's log and a SmokeTestLog, which they share with the test itself
 * under a mutex. When the app answers, a screenshot is taken while it still runs, and
 * attach_screenshot stores the result with the newest version of the app's artifact. The order at
 * the end matters: the child is terminated first, then the readers are stopped and awaited.
 * Failures become log lines, since nothing is returned to the caller.
 */
#include "classic_migration/smoke_test.hpp"

#include <fmt/format.h>

#include <array>

#include "agent/actions/execute_flarn_app/app_step.hpp"
#include "agent/code_steps/artifact_promotion/artifact_promotion.hpp"
#include "classic_migration/log_targets.hpp"
#include "classic_migration/preview.hpp"
#include "common/logging.hpp"
#include "common/stop.hpp"
#include "common/task.hpp"
#include "common/utf8.hpp"
#include "http_client/http_client.hpp"
#include "platform/pipe_lines.hpp"
#include "platform/ports.hpp"
#include "platform/process.hpp"
#include "platform/programs.hpp"
#include "previews/screenshot.hpp"
#include "previews/start_preview/preview_log.hpp"

namespace kestrin::classic_migration {
namespace {

namespace fs = std::filesystem;
namespace promotion = agent::code_steps::artifact_promotion;

// What the app gets of the backend's environment: what any program of the user's session
// needs, and nothing of the backend's own settings, tokens or keys.
constexpr std::array<std::string_view, 10> kPassedVariables = {
    "PATH", "HOME", "USER", "LOGNAME", "LANG", "LC_ALL", "LC_CTYPE", "TZ", "TMPDIR", "SHELL"};

// Builds the environment up from an empty one instead of removing names from a copy, so a variable
// newly added to the backend's environment stays out of the app unless it is listed above.
platform::Environment app_environment(uint16_t port, const fs::path& working_dir) {
  const platform::Environment inherited = platform::Environment::inherited();
  platform::Environment env = platform::Environment::exactly({});
  for (std::string_view name : kPassedVariables) {
    // A variable the backend itself lacks stays unset in the app; it is not passed as an empty
    // value.
    if (auto v = inherited.get(name)) env.set(name, *v);
  }
  // Python buffers its output in blocks when it writes to a pipe. Without this, lines printed
  // shortly before the app is killed could be lost from the log.
  env.set("PYTHONUNBUFFERED", "1");
  env.set("PORT", std::to_string(port));
  // Python puts the script's own folder on its module path, which here lies under "artifacts";
  // this adds the project folder, so modules there can be imported too.
  env.set("PYTHONPATH", working_dir.string());
  return env;
}

std::string exit_status_text(const platform::DetachedExit& exit) {
  if (auto code = exit.exit_code()) {
    // Codes with the top bit set are Windows status values in practice and are known by their hex
    // form: -1073741819 is printed as 0xc0000005, while 1 stays "exit code: 1".
    if ((static_cast<unsigned>(*code) & 0x80000000u) != 0) {
      return fmt::format("exit code: {:#x}", static_cast<unsigned>(*code));
    }
    return fmt::format("exit code: {}", *code);
  }
  if (auto sig = exit.signal()) return fmt::format("signal: {}", *sig);
  return "exit status unknown";
}

// Shared body of the two public pump functions, which differ in the stream name alone. It blocks
// its thread, so each pipe needs a task of its own.
void pump(const platform::UniqueFd& pipe, const std::shared_ptr<SmokeTestLog>& log,
          std::string_view stream, std::stop_token st) {
  platform::read_pipe_lines(pipe, std::move(st), [&](std::string_view line) {
    // Returning false ends the reading, so neither this line nor a later one is copied.
    if (!utf8::is_valid(line)) return false;
    log::info(kPreviewLogTarget, "    [{}] {}", stream, line);
    append_smoke_test_log_line(log, fmt::format("[{}] {}", stream, line));
    return true;
  });
}

// Looks up the artifact by project and app path, then passes its newest version's id and unchanged
// code to the promotion together with the new output. A failed connection, a failed query and a
// missing row all end in the same warning.
void attach_screenshot(const MigrationServices& services, const SmokeTestRun& run,
                       const std::optional<std::string>& png) {
  // Kept outside the lookup so that the pooled connection is given back at the end of the if
  // block, before the promotion below is handed the same pool.
  std::optional<db::ProjectArtifactVersionRow> version;
  if (auto conn = services.global_pool.get()) {
    if (auto artifact =
            db::query_artifact_by_project_and_path(conn->get(), run.project_id, run.app_entry)) {
      // Two checks: the outer one is for a failed query, the inner one for an artifact that has no
      // version yet.
      if (auto latest = latest_artifact_version(conn->get(), artifact->id); latest && *latest) {
        version = std::move(**latest);
      }
    }
  }
  if (!version) {
    log::warn(kPreviewLogTarget,
              "  {}: no migrated artifact/version found -- skipping screenshot attachment",
              run.app_entry);
    return;
  }
  // `png` may be empty when the capture failed; the output is still recorded as a success, because
  // the app did serve.
  const std::string result =
      agent::actions::execute_flarn_app::build_app_output_snapshot(run.app_entry, "success", png);
  const std::string code = version->code.value_or("");
  promotion::PromoteArtifactArgs args;
  args.app_data_path = services.app_data_path;
  args.existing_version_id = version->id;
  args.session_id = run.session_id;
  args.project_id = run.project_id;
  args.step_type = "flarn_app";
  args.filename = run.app_entry;
  args.code = code;
  args.status = "success";
  args.output_snapshot = result;
  if (!promotion::promote_to_project_artifact(services.global_pool, args)) {
    log::warn(kPreviewLogTarget, "  failed to attach smoke-test output to {}", run.app_entry);
    return;
  }
  refresh_session_thumbnails(services.global_pool, run.session_id, result);
}

}  // namespace

std::expected<std::shared_ptr<SmokeTestLog>, std::string> SmokeTestLog::open(const fs::path& path) {
  platform::OpenOptions o;
  o.access = platform::Access::Write;
  o.creation = platform::Creation::CreateIfMissing;
  o.truncate = true;
  o.mode = 0600;
  o.exact_mode = true;
  auto fd = platform::open_file(path, o);
  if (!fd) return std::unexpected(fd.error().message());
  // The constructor is private, which rules out std::make_shared. Shared ownership keeps the file
  // open until the test and both readers have let go of it.
  return std::shared_ptr<SmokeTestLog>(new SmokeTestLog(std::move(*fd)));
}

void SmokeTestLog::append(std::string_view text) {
  const std::string line =
      fmt::format("[{}] {}\n", previews::start_preview::log_time_stamp(), text);
  // Held for the write alone, so lines from stdout and stderr do not mix within a line. The stamp
  // is taken before the lock, so neighbouring lines can be slightly out of time order.
  std::lock_guard lock(mu_);
  (void)platform::write_all(fd_, line);
}

void append_smoke_test_log_line(const std::shared_ptr<SmokeTestLog>& log, std::string_view text) {
  if (log) log->append(text);
}

void pump_smoke_test_stdout(const platform::UniqueFd& pipe, std::shared_ptr<SmokeTestLog> log,
                            std::stop_token st) {
  pump(pipe, log, "stdout", std::move(st));
}

void pump_smoke_test_stderr(const platform::UniqueFd& pipe, std::shared_ptr<SmokeTestLog> log,
                            std::stop_token st) {
  pump(pipe, log, "stderr", std::move(st));
}

// Returns early up to the spawn, while there is no process to clean up. Once the child runs, every
// outcome must fall through to the shutdown at the end; a return added in between would leave the
// app running.
void run_smoke_test(const MigrationServices& services, const SmokeTestRun& run,
                    std::stop_token stop) {
  const MigrationSettings& settings = services.settings;
  const fs::path interpreter = platform::venv_interpreter(run.env_dir);
  std::error_code ec;
  if (!fs::is_regular_file(interpreter, ec)) {
    log::info(kPreviewLogTarget,
              "\nSkipping smoke test: no venv python found at {} (verify by opening the project "
              "in the running app).",
              interpreter.string());
    return;
  }
  const fs::path project_dir = services.app_data_path / "projects" / run.project_id;
  const fs::path log_path =
      previews::start_preview::preview_log_path(services.app_data_path, run.project_id);
  // An error here is not examined: if the folder is missing, opening the log below fails and is
  // reported, and the test goes on without a log file.
  fs::create_directories(log_path.parent_path(), ec);
  std::shared_ptr<SmokeTestLog> log_file;
  if (auto opened = SmokeTestLog::open(log_path)) {
    log_file = std::move(*opened);
  } else {
    log::warn(kPreviewLogTarget, "  warning: failed to open preview log file {}: {}",
              log_path.string(), opened.error());
  }
  append_smoke_test_log_line(
      log_file, fmt::format("Smoke test started for project {} (migrate_classic)", run.project_id));

  auto port = platform::find_available_port(settings.smoke_first_port, 65535);
  if (!port) {
    log::warn(kPreviewLogTarget, "  Skipping smoke test: no available port found starting from {}.",
              settings.smoke_first_port);
    return;
  }
  log::info(kPreviewLogTarget, "\nSmoke test: running '{}' with {} on port {}", run.app_entry,
            interpreter.string(), *port);
  log::info(kPreviewLogTarget, "  Logging full stdout/stderr to {}", log_path.string());

  platform::ProcessSpec spec;
  spec.argv = {interpreter.string(), (project_dir / "artifacts" / run.app_entry).string()};
  spec.working_dir = project_dir;
  spec.environment = app_environment(*port, project_dir);
  auto child = platform::spawn_detached_with_output(spec, *services.children);
  if (!child) {
    append_smoke_test_log_line(
        log_file, fmt::format("failed to spawn smoke test process: {}", child.error().display()));
    log::warn(kPreviewLogTarget, "  failed to spawn smoke test process: {}",
              child.error().display());
    return;
  }
  // Shared pointers let the reader tasks co-own the pipes. The readers start before the polling
  // because an app that fills an unread pipe blocks in its write and might never get to serve.
  auto out_pipe = std::make_shared<platform::UniqueFd>(std::move(child->out));
  auto err_pipe = std::make_shared<platform::UniqueFd>(std::move(child->err));
  Task<void> out_reader = spawn("smoke test stdout", [out_pipe, log_file](std::stop_token st) {
    pump_smoke_test_stdout(*out_pipe, log_file, st);
  });
  Task<void> err_reader = spawn("smoke test stderr", [err_pipe, log_file](std::stop_token st) {
    pump_smoke_test_stderr(*err_pipe, log_file, st);
  });

  http_client::HttpClientSettings http_settings;
  http_settings.connect_timeout = settings.smoke_request_timeout;
  http_settings.overall_timeout = settings.smoke_request_timeout;
  const http_client::HttpClient http(http_settings);
  const std::string ready_url = fmt::format("http://localhost:{}/_resources", *port);
  enum class Outcome { Ready, Exited, NotReady } outcome = Outcome::NotReady;
  // With the default settings a refused connection fails quickly, so 20 tries take about 20
  // seconds; if each request runs into its 2-second timeout, the loop takes about 60.
  for (int attempt = 0; attempt < settings.smoke_ready_tries && !stop.stop_requested(); ++attempt) {
    // Checked before each request, so a crash at startup ends the polling at the next try instead
    // of using up the rest.
    if (child->exit->ended()) {
      outcome = Outcome::Exited;
      break;
    }
    http_client::HttpRequest probe;
    probe.method = "GET";
    probe.url = ready_url;
    auto answer = http.fetch(probe, stop);
    // An error status such as 404 or 503 counts as not ready yet, just like a failed connection.
    if (answer && answer->head.status >= 200 && answer->head.status < 300) {
      outcome = Outcome::Ready;
      break;
    }
    // A stop during the pause leaves the outcome at NotReady, so a cancelled test takes that
    // branch below and still reaches the shutdown.
    if (!sleep_for(stop, settings.smoke_try_pause)) break;
  }

  switch (outcome) {
    case Outcome::Exited: {
      const std::string status = exit_status_text(*child->exit);
      log::warn(kPreviewLogTarget,
                "  Exited early with {} -- likely a startup error. See above/{} for full "
                "output.",
                status, log_path.string());
      append_smoke_test_log_line(log_file, "Exited early with " + status);
      break;
    }
    case Outcome::NotReady:
      log::warn(kPreviewLogTarget,
                "  App did not start serving HTTP within {}s -- skipping screenshot (it may just "
                "need more time; verify by opening the project in the running app).",
                settings.smoke_ready_tries);
      append_smoke_test_log_line(log_file,
                                 "App did not become ready in time; skipping screenshot.");
      break;
    case Outcome::Ready: {
      log::info(kPreviewLogTarget,
                "  App became ready and is serving HTTP -- capturing a screenshot before killing "
                "the smoke-test process.");
      append_smoke_test_log_line(
          log_file, "App became ready; capturing screenshot before killing smoke-test process.");
      // Has to run before the shutdown below, as it needs the live app. It gets the same child
      // registry as the app and the shared gate of Python runs.
      auto png = previews::capture_app_screenshot(
          *services.children, *services.python_runs, run.env_dir.string(), project_dir,
          fmt::format("http://localhost:{}", *port), settings.screenshot, stop);
      if (png) {
        log::info(kPreviewLogTarget, "  Captured a {}-byte screenshot of the running app.",
                  png->size());
      } else {
        log::warn(kPreviewLogTarget,
                  "  Could not capture a screenshot of the running app (see above for "
                  "details).");
      }
      attach_screenshot(services, run, png);
      break;
    }
  }

  // An app that has already ended needs no termination; this covers the Exited outcome and an app
  // that died during the screenshot.
  if (!child->exit->ended()) services.children->terminate_detached(child->pid, {});
  // Gives the readers a moment to copy the last output before they are stopped; a stop of the
  // migration cuts the pause short.
  sleep_for(stop, settings.smoke_after_stop_pause);
  // Waiting for the end of the pipes alone could hang, since a process started by the app may
  // still hold the write ends. Both readers are told to stop before either is awaited, so they
  // wind down together.
  out_reader.stop();
  err_reader.stop();
  (void)out_reader.await();
  (void)err_reader.await();
}

}  // namespace kestrin::classic_migration
