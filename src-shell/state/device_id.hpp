// The device id: an anonymous, stable id of one installation for one user, kept in the file
// ".device_id" of the application data folder and loaded (or made) once per run by the set-up
// hook, which then stores it in the device id cell (identity.hpp).
//
// Thread-safety: safe from any thread; writers share the state files' writer lock.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace vexora_studio {

inline constexpr std::string_view kDeviceIdFileName = ".device_id";

// The id in `app_data_dir`/.device_id (the file's UTF-8 text without surrounding white space,
// whatever its form); when the file is missing, unreadable, not UTF-8 or blank, a new version-4
// UUID written there in its place. The error is "Failed to write device ID to file: {}".
std::expected<std::string, std::string> get_or_create_device_id(
    const std::filesystem::path& app_data_dir);

// The set-up hook's step: loads or makes the id and stores it in the device id cell, logging the
// outcome; on failure the cell stays empty and readers fall back to the session id.
void init_device_id(const std::filesystem::path& app_data_dir);

}  // namespace vexora_studio
