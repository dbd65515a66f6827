/*
 * Makes a Python interpreter available from a bundled archive, unpacking only when the copy on
 * disk lacks the interpreter or a matching version marker. The marker is written after the
 * unpacked interpreter has been seen, so an unpacking into a cleared folder that stops halfway is
 * not taken for a finished one. Reuse and fresh unpacking both end in `ready`, which sets the
 * process-wide interpreter path before the diagnostics read it back. A failure on the way returns
 * its message and leaves that global path as it was.
 */
#include "handlers/ensure_python.hpp"

#include <mutex>

#include "common/app_data.hpp"
#include "common/logging.hpp"
#include "common/utf8.hpp"
#include "environments/runtime_archive.hpp"
#include "platform/file.hpp"
#include "platform/programs.hpp"
#include "utils/global_state.hpp"
#include "uv_commands/command.hpp"

namespace kestrin::handlers::ensure_python {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kEnsurePythonTarget = "kestrin::handlers::ensure_python";
constexpr std::string_view kVersion = uv_commands::kPythonVersion;

// A path that cannot be examined, for instance for lack of permission, counts as missing; no
// filesystem error is thrown.
bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

std::string path_text(const fs::path& p) { return utf8::repair(p.string()); }

// An unreadable marker, one that is not UTF-8 and one with another version all give false, which
// leads to a new unpacking, not to an error. Trimming lets the line feed added by
// `write_python_version_file` match the bare version.
bool marker_current(const fs::path& marker) {
  auto fd = platform::open_file(marker, {});
  if (!fd) return false;
  auto text = platform::read_all(*fd);
  if (!text || !utf8::is_valid(*text)) return false;
  return utf8::trim(*text) == kVersion;
}

EnsurePythonResponse failed(std::string message) { return {"", std::move(message)}; }

EnsurePythonResponse ready(const fs::path& interpreter) {
  utils::set_global_python_binary_path(path_text(interpreter));
  log_startup_diagnostics();
  return {path_text(interpreter), std::nullopt};
}

}  // namespace

// An empty optional means success, so a caller's `if (auto w = ...)` is entered on failure.
std::optional<std::string> write_python_version_file(const fs::path& dir) {
  if (auto w =
          platform::write_file_atomic(dir / ".python_version", fmt::format("{}\n", kVersion), 0644);
      !w) {
    return fmt::format("Failed to write version file: {}", w.error().message());
  }
  return std::nullopt;
}

void log_startup_diagnostics() {
  std::string python = utils::global_python_binary_path();
  std::string sidecar = utils::global_sidecar_path();
  std::string uv = uv_commands::uv_executable_path();
  // `uv` is the path the uv commands report, while this one is built from the sidecar folder.
  // Logging both shows whether they differ.
  std::string uv_here = (fs::path(sidecar) / platform::executable_file_name("uv")).string();
  log::debug(kEnsurePythonTarget, "=== Startup Diagnostics ===");
  log::debug(kEnsurePythonTarget, "Python binary path: {}", python);
  log::debug(kEnsurePythonTarget, "Python binary exists: {}", path_exists(python));
  log::debug(kEnsurePythonTarget, "Sidecar path: {}", sidecar);
  log::debug(kEnsurePythonTarget, "Expected uv binary path: {}", uv);
  log::debug(kEnsurePythonTarget, "uv binary exists: {}", path_exists(uv));
  log::debug(kEnsurePythonTarget, "Expected uv.exe binary path: {}", uv_here);
  log::debug(kEnsurePythonTarget, "uv.exe binary exists: {}", path_exists(uv_here));
  log::debug(kEnsurePythonTarget, "=== End Startup Diagnostics ===");
}

EnsurePythonResponse ensure_python() {
  // Two unpackings into one folder would interleave their files.
  static std::mutex serial;
  // Held for the whole call, checks included. A caller that had to wait then finds the marker the
  // first one wrote and returns without unpacking again.
  std::lock_guard lock(serial);

  const fs::path resources = utils::global_resources_path();
  const fs::path app_data = app_data_path();
  log::info(kEnsurePythonTarget, "Platform Python tarball: {}",
            platform::kPythonRuntimeArchiveName);

  fs::path archive = resources / platform::kPythonRuntimeArchiveName;
  // When neither place holds the archive, `archive` keeps the first path and the miss shows up
  // below as a failure to open it.
  if (!path_exists(archive)) {
    fs::path nested = resources / "resources" / platform::kPythonRuntimeArchiveName;
    if (path_exists(nested)) {
      archive = nested;
      log::info(kEnsurePythonTarget, "Found tarball in bundled resources subdirectory");
    }
  }
  const fs::path extraction = app_data / "python-runtime";
  const fs::path interpreter = extraction / platform::runtime_interpreter_relative_path();
  const fs::path marker = extraction / ".python_version";

  if (path_exists(interpreter)) {
    if (marker_current(marker)) {
      log::info(kEnsurePythonTarget, "Python {} already extracted at: {}", kVersion,
                interpreter.string());
      return ready(interpreter);
    }
    log::info(kEnsurePythonTarget,
              "Python version mismatch or version file missing. Re-extracting Python {}...",
              kVersion);
    std::error_code ec;
    // The old tree goes first so that files of two versions do not mix. If it cannot be removed,
    // unpacking still goes ahead over what is left.
    fs::remove_all(extraction, ec);
    if (ec)
      log::warn(kEnsurePythonTarget, "Warning: Failed to remove old Python: {}", ec.message());
  }

  log::info(kEnsurePythonTarget, "Starting Python extraction process...");
  log::info(kEnsurePythonTarget, "Extracting Python from: {}", archive.string());
  log::info(kEnsurePythonTarget, "Extraction directory: {}", extraction.string());
  std::error_code ec;
  fs::create_directories(extraction, ec);
  if (ec) return failed(fmt::format("Failed to create extraction directory: {}", ec.message()));

  auto fd = platform::open_file(archive, {});
  if (!fd) return failed(fmt::format("Failed to open tarball: {}", fd.error().message()));
  if (auto x = environments::extract_tar_gz(*fd, extraction); !x) {
    return failed(fmt::format("Failed to extract tarball: {}", x.error()));
  }
  log::info(kEnsurePythonTarget, "Python extracted successfully");
  // An archive can unpack without error and still lack the interpreter at the expected relative
  // path, so the file itself is checked.
  if (!path_exists(interpreter)) {
    return failed(
        fmt::format("Python binary not found after extraction at: {}", interpreter.string()));
  }
  log::info(kEnsurePythonTarget, "Python binary ready at: {}", interpreter.string());
  // A failed marker is only a warning because the interpreter is already in place. The cost comes
  // later: without a current marker the next call unpacks again.
  if (auto w = write_python_version_file(extraction))
    log::warn(kEnsurePythonTarget, "Warning: {}", *w);
  return ready(interpreter);
}

}  // namespace kestrin::handlers::ensure_python
