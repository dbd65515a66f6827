// The start of a project's preview process: uv runs the app's "app.py" in the project's Python
// environment on a reserved free port of the loopback interface, with its output in the preview
// log. The project's environment is named by the project id in the environment metadata; the
// Python environment is that one's, the one it borrows, or the shared session environment for a
// research session. A preview of this backend already running for the project is adopted as it is.
//
// Thread-safety: safe from any thread; the project's reconciler makes its starts and stops one at
// a time.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <stop_token>
#include <string>

#include "previews/preview_process/preview_process.hpp"

namespace kestrin::previews::start_preview {

inline constexpr std::string_view kAppFile = "app.py";

using EnvVars = std::map<std::string, std::string>;

// Variables a request may set on a preview: names that are plain identifiers (letters, digits
// and "_", not starting with a digit), none that changes which program, interpreter, library or
// package set runs (LD_*, PYTHON*, UV_*, PATH and the Python variables uv's command clears), and
// none of those the backend sets for the preview itself (HOME, HOST, PROJECT_ID, the
// VEXORA_STUDIO_* addresses, ...) but PORT, which a request may replace. The error names the first
// one refused.
std::expected<void, std::string> check_preview_env_vars(const EnvVars& vars);

// The port the project's preview serves on, or why it did not start. A Python environment whose
// last sync was cut short is synced again before the process starts; `st` ends that.
std::expected<uint16_t, std::string> start_preview_internal(
    preview_process::PreviewProcesses& processes, const std::string& project_id,
    const EnvVars& env_vars, std::stop_token st = {});

}  // namespace kestrin::previews::start_preview
