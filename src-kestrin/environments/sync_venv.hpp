// Bringing an environment's installed packages in line with its pyproject.toml: `uv sync` in
// the registered folder, with the studio's wheel folder as a find-links source, compiling what it
// installs to bytecode. The file names the studio's current wheel folder first, in place of the
// one the environment was made with when that names nothing any more.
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

}  // namespace kestrin::environments
