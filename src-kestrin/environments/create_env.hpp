// Making an environment, or completing and refreshing one that is there: its folder under the
// application data folder ("uploads", "environments", "sessions" or "projects" by kind, then the
// name), pyproject.toml from the kind's template when none is there (or always, with the
// overwrite flag; one that is there names the studio's current wheel folder before uv runs),
// `uv venv` when ".venv" is missing, `uv sync` on every call, and last the registration in the
// metadata file: a registered environment is an installed one, its libraries compiled to
// bytecode. A failed call keeps what it made and registers nothing; a cut one is known at the
// next call, which makes a half-made ".venv" afresh and reinstalls the packages the cut left
// incomplete. Names must be one plain path segment.
//
// Thread-safety: safe from any thread; callers that may race on one environment serialise
// themselves. Blocks while uv runs.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/status.hpp"
#include "metadata/env_data.hpp"
#include "platform/process.hpp"
#include "uv_commands/command.hpp"

namespace kestrin::environments {

using metadata::EnvDetails;
using metadata::EnvType;

struct CreatedEnv {
  std::string name;
  EnvDetails env_details;
  // "CreatedEnv { name: ..., env_details: ... }"
  std::string debug() const;
};

// "uploads", "environments", "sessions", "projects".
std::string_view env_folder_name(EnvType kind);
// <application data>/<kind folder>/<name>.
std::filesystem::path env_folder(EnvType kind, const std::string& name);

// Whether a link in the last component of a folder is followed or taken as the folder itself.
enum class LastLink { Follow, Keep };

// `folder` resolved (the links of the folders above it always; its own last component as `last`
// says) when that lies strictly inside one of the kind folders of the application data folder,
// each resolved as well and compared component by component; none otherwise, and for a relative
// folder or one ending in "." or "..". A folder recorded or deleted on an outside caller's word
// passes this, so that it never names a kind folder itself, the application data folder or
// anything outside them.
std::optional<std::filesystem::path> resolve_environment_folder(const std::filesystem::path& folder,
                                                                LastLink last);

// Writes <folder>/pyproject.toml from the kind's template unless one is there and `overwrite`
// is false. The file is replaced whole (a temporary file and a rename).
std::expected<void, Status> write_pyproject_toml(const std::filesystem::path& folder, EnvType kind,
                                                 bool overwrite);

// Before uv runs in the environment of `folder`: its pyproject.toml names the studio's current
// wheel folder in place of local find-links that name nothing any more (the studio's folder
// before it moved); a file that cannot be brought there is only logged.
void point_environment_at_studio_wheels(const std::filesystem::path& folder);

// The arguments of every `uv sync` of an environment folder. The sync compiles the installed
// libraries to bytecode: otherwise each run compiles what it imports, and where Python keeps no
// bytecode (a read-only folder, PYTHONDONTWRITEBYTECODE) every run pays that again, over a
// second for pandas alone. uv compiles only what has no up-to-date bytecode yet, so a sync of
// an unchanged environment stays quick.
std::vector<std::string> uv_sync_args(const std::string& folder);

// Logs what uv printed: standard output at info ("[UV] ..."), standard error at debug.
void relay_uv_output(const platform::ProcessResult& output);

// Registers `details` under `name` in one locked read-modify-write of the metadata file.
std::expected<void, Status> add_environment_to_metadata(const std::string& name,
                                                        const EnvDetails& details);

// Why a creation failed: the status callers answer with (uv's whole output in it), and the
// cause in one sentence for a user ("uv could not read the find-links folder /x: ...").
struct CreateEnvFailure {
  Status status;
  std::string cause;
};

std::expected<CreatedEnv, CreateEnvFailure> create_env_explained(const uv_commands::UvContext& ctx,
                                                                 const std::string& name,
                                                                 EnvType kind, bool overwrite);

std::expected<CreatedEnv, Status> create_env(const uv_commands::UvContext& ctx,
                                             const std::string& name, EnvType kind, bool overwrite);

}  // namespace kestrin::environments
