// Bringing an environment's installed packages in line with its pyproject.toml: `uv sync` in
// the registered folder, with the studio's wheel folder as a find-links source, compiling what it
// installs to bytecode and reinstalling the packages an earlier sync that was cut short left
// incomplete. The file names the studio's current wheel folder first, in place of the one the
// environment was made with when that names nothing any more.
//
// Thread-safety: safe from any thread; blocks while uv runs (possibly for minutes).
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "uv_commands/command.hpp"

namespace kestrin::environments {

// "Environment '{}' not found in metadata", "Failed to sync environment '{}': {}" (uv did not
// start) or "Failed to sync environment '{}', exit code: Some(N), stderr: {}".
std::expected<void, std::string> sync_venv(const uv_commands::UvContext& ctx,
                                           const std::string& env_name);

// Before code runs in `venv_dir`, the folder of the Python environment that the environment
// registered as `name` uses (its own, or the shared one when it is of the kind research session):
// a uv step of this process running there is waited for, and when the last uv step there was cut
// short, the environment is synced again first, so that the code imports whole packages. An environment of its own is synced under the project's
// dependency lock, the shared one as ensuring it redoes a cut step. A look for the mark in
// `venv_dir` is all that an environment whose steps finished costs. Nothing to do, or a stop
// while waiting for a running step or the lock, is success; the error is sync_venv's, or that of ensuring the
// shared environment.
//
// REQUIRES: the caller holds no project dependency lock.
std::expected<void, std::string> finish_cut_sync(const uv_commands::UvContext& ctx,
                                                 const std::string& name,
                                                 const std::filesystem::path& venv_dir);

}  // namespace kestrin::environments
