// Preparing the registry once per backend start, before anything else uses it: the retired
// backend's own environment folder is removed, the file is loaded (and repaired), and when an
// earlier backend process last initialised it, the process ids and ports it recorded for
// services are cleared. The registry then names this process and is stored.
#pragma once

#include <expected>
#include <filesystem>

#include "metadata/loader.hpp"
#include "platform/file_lock.hpp"

namespace kestrin::metadata {

// An error of the load is returned (the start must stop); a writer that does not get the lock
// is logged by the writer and the start goes on. Stores through APP_DATA_PATH, which the start
// has set to the same folder.
std::expected<void, IoError> initialize_metadata(const std::filesystem::path& app_data,
                                                 const platform::LockSchedule& schedule = {});

// Removes <app_data>/environments/application_backend when it is a folder (a link there is
// removed as a link). Never fails: a failure is logged as a warning.
void remove_legacy_backend_environment(const std::filesystem::path& app_data);

}  // namespace kestrin::metadata
