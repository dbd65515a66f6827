/*
 * Takes a PNG of a running app by bringing a script in the project's utils folder up to date,
 * running it with the URL and a fresh temporary path as its two arguments, and reading that path
 * back. capture_app_screenshot puts the whole run inside a telemetry span, while
 * run_screenshot_script does the steps in order. A failed refresh, run or read is logged and ends
 * as an empty optional, so callers see one kind of failure. The refresh has to come first, since
 * the run starts whatever script is on disk.
 */
#include "previews/screenshot.hpp"

#include <fmt/format.h>

#include <system_error>

#include "common/logging.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "platform/file.hpp"
#include "previews/folder_files.hpp"
#include "telemetry/telemetry.hpp"
#include "uv_commands/python_runner.hpp"

namespace kestrin::previews {

namespace texts {
std::string_view flarn_screenshot_source();
}  // namespace texts

namespace {

constexpr std::string_view kScreenshotTarget = "kestrin::agent::execute_flarn_app";

// Brings utils/flarn_screenshot.py of the project back to the carried text.
std::error_code refresh_script(const std::filesystem::path& project_dir) {
  const folder_files::Beneath at = folder_files::split(project_dir);
  if (auto made = platform::create_directories_beneath(at.base, at.folder / "utils"); !made) {
    return made.error();
  }
  const std::filesystem::path relative = std::filesystem::path("utils") / kScreenshotScriptFile;
  auto existing = folder_files::read_text(at, relative);
  // Only identical text skips the write. A read error, an empty result and differing text all go
  // on to the write, whose own error is the one returned.
  if (existing && *existing && **existing == screenshot_script_text()) return {};
  return folder_files::write(at, relative, screenshot_script_text());
}

// Sets `error` only when it returns nothing, so the caller should look at it only then.
std::optional<std::string> read_png(const std::filesystem::path& path, std::error_code& error) {
  platform::OpenOptions options;
  // The path lies in a temporary folder that other programs may share, so a link found there is
  // not followed.
  options.follow_symlinks = false;
  auto fd = platform::open_file(path, options);
  if (!fd) {
    error = fd.error();
    return std::nullopt;
  }
  auto bytes = platform::read_all(*fd);
  if (!bytes) {
    error = bytes.error();
    return std::nullopt;
  }
  return std::move(*bytes);
}

std::optional<std::string> run_screenshot_script(
    platform::ChildRegistry& children, CountingGate& python_runs, const std::string& env_dir,
    const std::filesystem::path& project_dir, const std::string& url,
    const ScreenshotSettings& settings, std::stop_token stop) {
  if (auto err = refresh_script(project_dir)) {
    log::warn(kScreenshotTarget, "[execute_flarn_app] failed to write flarn_screenshot.py: {}",
              err.message());
    return std::nullopt;
  }
  std::error_code temp_error;
  std::filesystem::path temp = std::filesystem::temp_directory_path(temp_error);
  // The error-code overload does not throw, so a system without a usable temporary folder still
  // gets a path to try.
  if (temp_error) temp = "/tmp";
  // A new UUID for each capture keeps captures running at the same time from reading or deleting
  // each other's image.
  const std::filesystem::path png =
      temp / fmt::format("kestrin-flarn-screenshot-{}.png", new_uuid_v4());

  uv_commands::PythonRun run;
  run.env_dir = env_dir;
  run.script_path = project_dir / "utils" / kScreenshotScriptFile;
  run.working_dir = project_dir;
  run.args = {url, png.string()};
  run.timeout = settings.timeout;
  auto ran = uv_commands::run_python(run, children, python_runs, stop);

  std::optional<std::string> result;
  if (!ran) {
    switch (ran.error().kind) {
      case uv_commands::PythonRunError::Kind::TimedOut:
        // The cast drops the fraction, so a timeout of 2500 ms is logged as 2s.
        log::warn(kScreenshotTarget, "[execute_flarn_app] screenshot capture timed out after {}s",
                  std::chrono::duration_cast<std::chrono::seconds>(settings.timeout).count());
        break;
      case uv_commands::PythonRunError::Kind::Io:
        log::warn(kScreenshotTarget, "[execute_flarn_app] failed to spawn screenshot script: {}",
                  ran.error().message);
        break;
      case uv_commands::PythonRunError::Kind::Stopped:
        log::debug(kScreenshotTarget, "[execute_flarn_app] screenshot capture stopped");
        break;
    }
  } else if (ran->exit_code != 0) {
    log::warn(kScreenshotTarget, "[execute_flarn_app] screenshot capture failed: {}",
              ran->stderr_text);
  } else {
    std::error_code read_error;
    // An exit code of 0 does not prove that the image exists, so the read has its own failure and
    // warning.
    result = read_png(png, read_error);
    if (!result) {
      log::warn(
          kScreenshotTarget,
          "[execute_flarn_app] screenshot script succeeded but output file was unreadable: {}",
          read_error.message());
    }
  }
  // Reached after every outcome of the run, because a failed script may have left a partial file.
  // The script may also have written none, so the error is ignored and the result stands.
  std::error_code ignored;
  std::filesystem::remove(png, ignored);
  return result;
}

}  // namespace

const std::string& screenshot_script_text() {
  // Built on the first call, which the language makes safe between threads; the returned reference
  // stays valid for later calls.
  static const std::string text = with_crlf(texts::flarn_screenshot_source());
  return text;
}

std::optional<std::string> capture_app_screenshot(
    platform::ChildRegistry& children, CountingGate& python_runs, const std::string& env_dir,
    const std::filesystem::path& project_dir, const std::string& url,
    const ScreenshotSettings& settings, std::stop_token stop) {
  const auto started = std::chrono::steady_clock::now();
  telemetry::ScopedSpan span("flarn_app.screenshot", std::string(kScreenshotTarget));
  auto png =
      run_screenshot_script(children, python_runs, env_dir, project_dir, url, settings, stop);
  // The time covers the script refresh, any wait at the gate and the read back, not just the
  // browser's work.
  span.set("latency_ms", std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - started)
                             .count());
  span.set("screenshot.captured", png.has_value());
  return png;
}

}  // namespace kestrin::previews
