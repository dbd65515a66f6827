/*
 * Keeps one device id per application data folder: the stored id is reused, and a new UUID is
 * written when none can be read. init_device_id then hands the id to the identity cache, and a
 * failure there or in the file is logged without stopping the start.
 */
#include "state/device_id.hpp"

#include "common/logging.hpp"
#include "common/utf8.hpp"
#include "common/uuid.hpp"
#include "platform/file.hpp"
#include "state/identity.hpp"
#include "state/state_files.hpp"

namespace vexora_studio {
namespace {

constexpr std::string_view kDeviceIdTarget = "vexora_studio_lib";

// A missing file, a failed read, invalid UTF-8 and blank text all give none, which makes the
// caller replace the file with a new id.
std::optional<std::string> read_device_id(const std::filesystem::path& path) {
  namespace platform = kestrin::platform;
  auto fd = platform::open_file(path, {});
  if (!fd) return std::nullopt;
  auto text = platform::read_all(*fd);
  if (!text || !kestrin::utf8::is_valid(*text)) return std::nullopt;
  std::string_view id = kestrin::utf8::trim(*text);
  if (id.empty()) return std::nullopt;
  // Copied out, because the trimmed view points into text that ends with this function.
  return std::string(id);
}

}  // namespace

std::expected<std::string, std::string> get_or_create_device_id(
    const std::filesystem::path& app_data_dir) {
  const auto path = app_data_dir / kDeviceIdFileName;
  // Under the writer lock, so that two first starts racing inside one process settle on one id.
  std::lock_guard lock(state_files::writer_lock());
  if (auto id = read_device_id(path)) {
    kestrin::log::debug(kDeviceIdTarget, "Loaded existing device ID from file");
    return *id;
  }
  std::string id = kestrin::new_uuid_v4();
  kestrin::log::debug(kDeviceIdTarget, "Generated new device ID: {}", id);
  // An id that could not be stored is not returned, since the next start would not find it.
  if (auto written = state_files::replace_file(path, id); !written) {
    return std::unexpected(
        fmt::format("Failed to write device ID to file: {}", written.error().message()));
  }
  return id;
}

void init_device_id(const std::filesystem::path& app_data_dir) {
  auto id = get_or_create_device_id(app_data_dir);
  if (!id) {
    kestrin::log::error(kDeviceIdTarget, "Failed to get or create device ID: {}", id.error());
    return;
  }
  if (!set_cached_device_id(*id)) {
    kestrin::log::warn(kDeviceIdTarget, "Failed to set device ID, continuing without it");
    return;
  }
  kestrin::log::debug(kDeviceIdTarget, "Device ID initialized: {}", *id);
}

}  // namespace vexora_studio
