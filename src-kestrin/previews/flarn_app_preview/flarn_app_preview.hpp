// The run behind every request to start or restart a project's app preview: it writes what the
// preview process runs (the utilities package and the shim "app.py"), hands the wish to the
// preview registry, waits for the reconciler to report the process running, then polls the app
// over loopback HTTP until it serves and checks that its layout loads. It answers the port, or
// why the app does not serve: a start that fails ends the wait at once with the start's error, a
// process that ends before it answers ends the wait or the checks at once with the failed health
// checks' text and the port it was started on, also when it ended before the wait first saw it
// running (the caller shows the preview log beside it); "Preview server did not start in time" is
// left for a start that takes too long. It never stops a running process on a failure; the wish
// stays as it was set.
//
// Every pause and time limit comes from the registry's preview settings, and every wait ends
// when `st` is stopped.
//
// Thread-safety: safe from any thread; two runs for one preview are not kept apart (each writes
// the shim and hands over its own wish).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <stop_token>
#include <string>
#include <string_view>

#include "previews/preview_state/preview_state.hpp"

namespace kestrin::previews::flarn_app_preview {

inline constexpr std::string_view kTarget = "kestrin::flarn_app_preview";
inline constexpr std::string_view kNotStartedInTime = "Preview server did not start in time";
inline constexpr std::string_view kStopping =
    "The app preview was cancelled: the backend is stopping";

struct FlarnAppRun {
  // The preview's key in the registry.
  std::string env_id;
  // Holds the user's app module.
  std::filesystem::path session_dir;
  // The preview process's folder: gets the shim and the utilities package.
  std::filesystem::path project_dir;
  std::string credential_scope;
  // The app file, relative to `session_dir`, "/" separated.
  std::string filename;
  std::map<std::string, std::string> env_vars;
};

// Writes the utilities package into a project folder for a credential scope; reports its own
// failures.
using AppUtilsWriter =
    std::function<void(const std::filesystem::path& project_dir, std::string_view scope)>;

// The port the app serves on after its health and layout checks, or why not.
std::expected<uint16_t, std::string> run_flarn_app_preview(
    preview_state::PreviewStateRegistry& registry, const FlarnAppRun& run,
    const AppUtilsWriter& write_app_utils, std::stop_token st);

// The same inside the trace span "flarn_app.restart".
std::expected<uint16_t, std::string> run_flarn_app_restart(
    preview_state::PreviewStateRegistry& registry, const FlarnAppRun& run,
    const AppUtilsWriter& write_app_utils, std::stop_token st);

}  // namespace kestrin::previews::flarn_app_preview
