// The research environment that every session shares, "agentic-session-shared" (kind research
// session), and the lookup of any registered environment's folder. ensure_shared_session_venv
// makes sure it exists: a registered environment is ready and answers at once; otherwise one
// caller at a time creates it under the creation lock while the others wait and then find it
// registered. At start a background task ensures it (rebuilding it from the template after an
// upgrade) and warms up the chart image export with a throw-away script, which runs at most
// `warmup_timeout` before its processes are ended.
//
// Thread-safety: safe from any thread; creation is serialised process-wide.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/counting_gate.hpp"
#include "common/status.hpp"
#include "platform/process.hpp"
#include "uv_commands/command.hpp"

namespace kestrin::environments {

inline constexpr std::string_view kSharedSessionEnvName = "agentic-session-shared";
inline constexpr std::string_view kWarmupScriptName = "_pictrel_warmup.py";

// The Python text of the warm-up script (LF line ends).
std::string_view pictrel_warmup_script();

// The registered folder of `name`; none when it is not registered or the metadata file cannot
// be read (logged).
std::optional<std::string> get_env_path(const std::string& name);

// The folder a project's code runs in: the registered folder of `name`, except that an
// environment of the kind research session resolves to the shared environment's folder. The
// error names what is missing: `name` (not registered, or the metadata cannot be read) or the
// shared environment.
struct VenvLookupError {
  enum class Kind { NotRegistered, SharedNotReady };
  Kind kind = Kind::NotRegistered;
  std::string name;
};
std::expected<std::string, VenvLookupError> shared_session_venv_dir(const std::string& name);

// The folder holding the package files of the environment registered as `name`: for the kind
// research session the shared environment's own folder (<app data>/sessions/
// agentic-session-shared), whatever the entry records or whether the shared one is registered
// yet; for the other kinds the recorded folder. None when `name` is not registered or records no
// folder; the metadata file's fault when it cannot be read.
std::expected<std::optional<std::filesystem::path>, std::string> resolve_environment_dir(
    const std::string& name);

// Written into the shared environment's folder when its creation or sync fails (the cause, one
// line), removed when one succeeds.
inline constexpr std::string_view kSharedEnvFailureMarker = ".last-sync-failed";

// How the sentence begins that says the shared environment lacks a package its list names after
// a refresh failed and its retry too: code run in it would fail to import, so the callers about to
// run code say it in the step's own failure.
inline constexpr std::string_view kSharedEnvBroken = "The shared session environment is broken";

// Why the shared environment in `folder` must be written afresh from the template and synced
// again: its last creation or sync failed (`last_failed`), or its pyproject.toml cannot be read,
// names find-links without the current folder or with a relative one, or a source by a relative
// path. None when it need not, also when it has no pyproject.toml yet.
struct SharedEnvRefresh {
  bool last_failed = false;
  std::string reason;
};
std::optional<SharedEnvRefresh> shared_env_refresh_reason(const std::filesystem::path& folder);

// Writes <folder>/pyproject.toml from the research template with the current find-links folder,
// keeping the dependencies of the file there that the template does not name (by package).
std::expected<void, Status> write_shared_pyproject(const std::filesystem::path& folder);

// Who ensures: a caller about to use the environment, or the start. A registered environment
// whose last refresh failed is used as last installed by the first and refreshed by the second.
enum class SharedEnvEnsure { Use, Start };

// Makes the shared environment ready: a registered one whose file is current and whose last uv
// step finished answers at once; otherwise, under the creation lock, the file is written afresh
// when it is stale, its last sync failed or `force` asks for it (keeping the user's own
// dependencies), then the environment is created or synced and registered. A cut step is
// redone for every caller, since a run meanwhile would import packages with files missing. The
// error is one plain sentence chain: "Failed to create the shared session environment: <cause>";
// the log keeps uv's whole output. A registered environment whose refresh fails stays in use
// when it still holds every package its list names whole: success, with the failure ("Failed to
// refresh the shared session environment: <cause>") in `refresh_failure` when given. One that
// lacks one is no environment as last installed: the error "The shared session environment is
// broken: ..." names what is missing, why, and what the user can do.
//
// REQUIRES: no project dependency lock of the caller's is taken after this (the order is a
// project's lock first, then the creation lock).
std::expected<void, Status> ensure_shared_session_venv(
    const uv_commands::UvContext& ctx, bool force, SharedEnvEnsure mode = SharedEnvEnsure::Use,
    std::optional<Status>* refresh_failure = nullptr);

struct WarmupSettings {
  std::chrono::milliseconds timeout{120'000};
  std::chrono::milliseconds grace{2'000};
};

// Ensures the shared environment as the start does, then runs the warm-up script in it once it
// has a place at `python_runs`, the backend's gate of Python runs (a stop ends the wait and the
// run). The failure of ensuring (or refreshing) the environment is returned for the start to
// report; the warm-up's own outcome is only logged.
std::optional<Status> run_pictrel_warmup(const uv_commands::UvContext& ctx,
                                         CountingGate& python_runs, bool force,
                                         const WarmupSettings& settings = {});

}  // namespace kestrin::environments
