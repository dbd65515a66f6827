// Taking in a data folder found at another path than the one its registry and uv's cache name: a
// folder moved, copied (`cp -a`) or restored elsewhere. The registry's entries that name an
// environment folder below another data folder which this folder holds too are made to name this
// folder's own. uv's cache keeps, beside each entry, a link to the entry's unpacked archive by
// its absolute path: a link into another folder's cache is made to name this cache's archive of
// the same id, or goes with its entry where this cache lacks that archive, so that the start's
// prune keeps this cache's archives and uv unpacks again what is gone (said in one log line). An
// environment whose ".venv" names the other folder (its interpreter, its scripts) is left to be
// made again from nothing by the next step there, as a cut creation is: code never runs in
// another folder's environment.
//
// Thread-safety: once per start, before anything uses the registry, the cache or the
// environments.
#pragma once

#include <filesystem>

namespace kestrin::environments {

// What was taken in; every part is logged. Never fails: a file that cannot be changed is logged
// and left as it is.
struct MovedDataFolder {
  size_t entries_renamed = 0;  // registry entries that now name this folder's environments
  size_t links_repointed = 0;  // cache links that now name this cache's archives
  size_t entries_dropped = 0;  // cache entries whose archive this cache lacked
  size_t envs_to_remake = 0;   // environments whose ".venv" named another folder
};
MovedDataFolder take_in_moved_data_folder(const std::filesystem::path& app_data);

}  // namespace kestrin::environments
