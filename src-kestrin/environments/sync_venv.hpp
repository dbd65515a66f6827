// Bringing an environment's installed packages in line with its pyproject.toml: `uv sync` in
// the registered folder, with the studio's wheel folder as a find-links source, compiling what it
// installs to bytecode and reinstalling the packages an earlier sync that was cut short left
// incomplete. The file names the studio's current wheel folder first, in place of the one the
// environment was made with when that names nothing any more.
//
// Thread-safety: safe from any thread; blocks while uv runs (possibly for minutes).
#pragma once

#include <expected>
#include <string>

#include "uv_commands/command.hpp"

namespace kestrin::environments {

// "Environment '{}' not found in metadata", "Failed to sync environment '{}': {}" (uv did not
// start) or "Failed to sync environment '{}', exit code: Some(N), stderr: {}".
std::expected<void, std::string> sync_venv(const uv_commands::UvContext& ctx,
                                           const std::string& env_name);

// Before code runs in the environment registered as `name`: when that is an environment of its
// own (not of the kind research session, whose runs use the shared one) and the last uv step in
// its folder was cut short, it is synced again under the project's dependency lock, so that the
// run imports whole packages. Nothing to do, or a stop while waiting for the lock, is success;
// the error is sync_venv's.
std::expected<void, std::string> finish_cut_sync(const uv_commands::UvContext& ctx,
                                                 const std::string& name);

}  // namespace kestrin::environments
