#include "metadata/loader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/logging.hpp"
#include "json/json.hpp"
#include "metadata/reconstruct.hpp"
#include "metadata/repair.hpp"
#include "metadata/store.hpp"

namespace kestrin::metadata {
namespace {

constexpr std::string_view kTarget = "kestrin::metadata";

IoError io_error(std::string_view what, const std::filesystem::path& path,
                 const std::error_code& ec) {
  IoErrorKind kind = IoErrorKind::Other;
  if (ec == std::errc::no_such_file_or_directory) kind = IoErrorKind::NotFound;
  if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted) {
    kind = IoErrorKind::PermissionDenied;
  }
  return IoError{kind, fmt::format("{} {}: {}", what, path.string(), ec.message())};
}

std::error_code errno_code() { return std::error_code(errno, std::generic_category()); }

std::expected<EnvData, IoError> write_back(int fd, const EnvData& data,
                                           const std::filesystem::path& path) {
  if (auto ec = rewrite_whole_file(fd, env_data_to_pretty_json(data) + "\n")) {
    return std::unexpected(io_error("failed to write", path, ec));
  }
  return data;
}

// Steps that run with the exclusive lock held: read, repair or rebuild, write back.
std::expected<EnvData, IoError> load_locked(int fd, const std::filesystem::path& app_data,
                                            const std::filesystem::path& path) {
  auto raw = read_whole_file(fd);
  if (!raw) return std::unexpected(io_error("failed to read", path, raw.error()));
  if (!json::is_valid_utf8(*raw)) {
    return std::unexpected(IoError{IoErrorKind::InvalidData,
                                   fmt::format("failed to read {}: stream did not contain valid "
                                               "UTF-8",
                                               path.string())});
  }
  TextRepair legacy = remove_legacy_internal_environments(std::move(*raw));
  auto parsed = deserialize_env_data(legacy.text);
  if (parsed) {
    RegistryRepair keys = migrate_suffixed_keys(std::move(*parsed));
    if (keys.changed) log::info(kTarget, "Migrated metadata from suffixed to UUID-only keys");
    RegistryRepair pruned = prune_stale_environments(std::move(keys.data));
    if (!legacy.removed && !keys.changed && !pruned.changed) return std::move(pruned.data);
    if (pruned.changed) log::info(kTarget, "Removed stale projects from metadata");
    auto written = write_back(fd, pruned.data, path);
    if (written) log::info(kTarget, "Metadata migrations written to file");
    return written;
  }
  log::info(kTarget, "Failed to parse metadata: {}", parsed.error().display());
  log::info(kTarget, "Attempting service_type migration");
  auto migrated = migrate_service_types(legacy.text);
  if (migrated) {
    log::info(kTarget, "service_type migration successful");
    log::info(kTarget, "Attempting suffix migration");
    RegistryRepair keys = migrate_suffixed_keys(std::move(*migrated));
    log::info(kTarget, "{}",
              keys.changed ? "Suffix migration was successful" : "Suffix migration unnecessary");
    log::info(kTarget, "Attempting stale project migration");
    RegistryRepair pruned = prune_stale_environments(std::move(keys.data));
    log::info(kTarget, "{}",
              pruned.changed ? "Stale project migration was successful"
                             : "Stale project migration unnecessary");
    auto written = write_back(fd, pruned.data, path);
    if (written) log::info(kTarget, "Both migrations completed successfully");
    return written;
  }
  log::info(kTarget, "Migration failed: {}", migrated.error());
  log::info(kTarget, "Attempting to reconstruct metadata from filesystem...");
  EnvData rebuilt = reconstruct_metadata_from_filesystem(app_data);
  log::info(kTarget, "Reconstructed metadata with {} environments from filesystem",
            rebuilt.environments.size());
  return write_back(fd, rebuilt, path);
}

std::expected<EnvData, IoError> lock_and_load(platform::UniqueFd fd,
                                              const std::filesystem::path& app_data,
                                              const std::filesystem::path& path,
                                              const platform::LockSchedule& schedule) {
  if (lock_metadata_file(fd.get(), schedule) == platform::LockResult::TimedOut) {
    log::warn(kTarget, "{}: {}", path.string(), kLockTimeoutMessage);
    return std::unexpected(IoError{IoErrorKind::TimedOut, std::string(kLockTimeoutMessage)});
  }
  return load_locked(fd.get(), app_data, path);
}

}  // namespace

std::expected<EnvData, IoError> load_metadata(const std::filesystem::path& app_data,
                                              const platform::LockSchedule& schedule) {
  namespace fs = std::filesystem;
  log::debug(kTarget, "using application data path {}", app_data.string());
  std::error_code ec;
  (void)fs::status(app_data, ec);
  if (ec) {
    log::info(kTarget, "application data folder not found; creating");
    std::error_code create_ec;
    fs::create_directories(app_data, create_ec);
    if (create_ec) {
      return std::unexpected(io_error("failed to create folder", app_data, create_ec));
    }
  }
  const fs::path path = metadata_path_in(app_data);

  std::error_code file_ec;
  (void)fs::status(path, file_ec);
  if (file_ec) {
    log::info(kTarget, "{} file not found; creating", kMetadataFileName);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      platform::UniqueFd created(fd);
      // Nobody else can hold a lock on a file this new, unless they opened it in the instant
      // since; then their content, once they release it, is what we load.
      if (lock_metadata_file(created.get(), schedule) == platform::LockResult::TimedOut) {
        log::warn(kTarget, "{}: {}", path.string(), kLockTimeoutMessage);
        return std::unexpected(IoError{IoErrorKind::TimedOut, std::string(kLockTimeoutMessage)});
      }
      struct stat st {};
      if (::fstat(created.get(), &st) == 0 && st.st_size > 0) {
        return load_locked(created.get(), app_data, path);
      }
      EnvData empty;
      if (auto wec = rewrite_whole_file(created.get(), env_data_to_json(empty) + "\n")) {
        return std::unexpected(io_error("failed to write", path, wec));
      }
      return empty;
    }
    if (errno != EEXIST) return std::unexpected(io_error("failed to create", path, errno_code()));
    // Another process created it just now: load what it wrote.
  }

  log::debug(kTarget, "found {}; parsing", kMetadataFileName);
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::unexpected(io_error("failed to open", path, errno_code()));
  return lock_and_load(platform::UniqueFd(fd), app_data, path, schedule);
}

}  // namespace kestrin::metadata
