/*
 * Readies the stored registry for the process that is starting. The legacy folder goes first, so
 * that the load, which drops entries whose path is missing, already finds it gone. The change that
 * follows compares the stored pid with the running one and clears service pids and ports left by
 * another process.
 */
#include "metadata/init.hpp"

#include "common/logging.hpp"
#include "metadata/reconstruct.hpp"
#include "metadata/store.hpp"
#include "platform/process_info.hpp"

namespace kestrin::metadata {
namespace {

constexpr std::string_view kInitTarget = "kestrin::metadata";

}  // namespace

void remove_legacy_backend_environment(const std::filesystem::path& app_data) {
  namespace fs = std::filesystem;
  const fs::path legacy = app_data / "environments" / kLegacyBackendFolder;
  std::error_code ec;
  // Follows links, so a link whose target is missing ends here and stays in place.
  fs::file_status target = fs::status(legacy, ec);
  if (ec || !fs::exists(target)) return;
  std::error_code remove_ec;
  fs::file_status self = fs::symlink_status(legacy, remove_ec);
  if (!remove_ec) {
    if (fs::is_symlink(self)) {
      fs::remove(legacy, remove_ec);  // the link only, never what it points to
    } else if (fs::is_directory(self)) {
      fs::remove_all(legacy, remove_ec);
    } else {
      // A plain file of that name is kept and only reported in the warning below.
      remove_ec = std::make_error_code(std::errc::not_a_directory);
    }
  }
  if (remove_ec) {
    log::warn(kInitTarget, "Failed to remove legacy backend environment at {}: {}", legacy.string(),
              remove_ec.message());
    return;
  }
  log::info(kInitTarget, "Removed legacy backend environment at {}", legacy.string());
}

std::expected<void, IoError> initialize_metadata(const std::filesystem::path& app_data,
                                                 const platform::LockSchedule& schedule) {
  remove_legacy_backend_environment(app_data);
  // Only the error is used, a lock timeout included; the loaded records are dropped.
  if (auto loaded = load_metadata(app_data, schedule); !loaded) {
    return std::unexpected(std::move(loaded.error()));
  }
  // On the registry just read and kept in memory, under one lock: nothing is merged or compared.
  (void)try_change_registry(
      [](EnvData& data) {
        const uint32_t current = platform::current_pid();
        // Pid 0 marks a registry no process has claimed. With 4120 stored and 5233 running,
        // services are cleared; with 0 or 5233 stored, they stay as they are.
        if (data.kestrin.pid != 0 && data.kestrin.pid != current) {
          log::info(kInitTarget,
                    "Detected Kestrin restart (old PID: {}, new PID: {}), resetting all service "
                    "pids.",
                    data.kestrin.pid, current);
          log::debug(kInitTarget, "Resetting service pids and ports to None");
          for (auto& [id, details] : data.environments) {
            if (!details.services) continue;
            for (Service& s : *details.services) {
              s.pid.reset();
              s.port.reset();
            }
          }
          log::debug(kInitTarget, "{} project's services reset to None", data.environments.size());
        }
        // Taken before the assignment, after which both pids are equal and this would always be
        // false.
        const bool changed = data.kestrin.pid != current;
        data.kestrin.pid = current;
        return changed;
      },
      schedule);
  log::info(kInitTarget, "Kestrin metadata file initialized successfully.");
  return {};
}

}  // namespace kestrin::metadata
