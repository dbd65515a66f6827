// The background prune of uv's package cache, once per start of the gRPC service: the cache's
// size is logged, then uv removes what nothing references any more. Both commands are uv's own,
// run on the backend's cache folder with this process's environment, and are not built by
// build_uv_command (no Python selection, no TLS option). Every outcome is a log line: nothing
// waits for the prune, and no failure of it reaches the backend or the server.
//
// Thread-safety: safe from any thread.
#pragma once

#include <expected>
#include <stop_token>
#include <string>
#include <vector>

#include "common/task.hpp"
#include "platform/process.hpp"

namespace kestrin::uv_commands {

// Size, then prune, each waited for without a time limit; a stop ends the running command.
void prune_uv_cache(platform::ChildRegistry& children, std::stop_token stop);

// Removes from uv's package cache every entry of the packages `names` (`uv cache clean NAME...`),
// so that the next install unpacks them afresh from their wheels: an entry whose unpacked archive
// is gone (a cleaner, a lost file, a full disk) otherwise fails every install of the package. uv
// waits for the runs that use the cache. Waited for without a time limit; a stop ends it.
std::expected<platform::ProcessResult, platform::ProcessError> clean_uv_cache_packages(
    const std::vector<std::string>& names, platform::ChildRegistry& children, std::stop_token stop);

// Starts prune_uv_cache as a task of `tasks`, which stops it with the backend. The registry must
// outlive the group's tasks.
void spawn_uv_cache_prune(TaskGroup& tasks, platform::ChildRegistry& children);

}  // namespace kestrin::uv_commands
