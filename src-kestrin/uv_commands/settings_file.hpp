// The optional user settings file "VEXORA_STUDIO_CONFIG" in the home folder: KEY=VALUE lines in
// UTF-8 or UTF-16 (with or without a byte-order mark). Only the UV_ names that the command
// builder passes through are ever looked up, but every key is kept. The file is read at most
// once per process: the first uv command built loads it, and later changes to it take effect at
// the next start. Values are never logged.
//
// Thread-safety: safe from any thread; concurrent first loads wait for one another.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kestrin::uv_commands {

inline constexpr std::string_view kSettingsFileName = "VEXORA_STUDIO_CONFIG";

using SettingsMap = std::map<std::string, std::string>;

// Decodes and parses the bytes of the file at `path` (which only names it in log records); text
// that cannot be decoded gives the empty map and a warning.
SettingsMap parse_settings_file(std::string_view bytes, const std::filesystem::path& path);

// The map of the file in `home` (none: no home folder), read now, without the cache.
SettingsMap read_settings_file(const std::optional<std::string>& home);

// The process's map: read from the home folder of this process's environment on the first call
// and kept, empty or not, for the life of the process.
SettingsMap settings_file_map();

}  // namespace kestrin::uv_commands
