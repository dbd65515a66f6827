#include "metadata/loader.hpp"

#include "common/logging.hpp"
#include "common/utf8.hpp"
#include "json/json.hpp"
#include "metadata/reconstruct.hpp"
#include "metadata/repair.hpp"
#include "metadata/store.hpp"
#include "platform/file.hpp"

namespace kestrin::metadata {
namespace {

constexpr std::string_view kLoaderTarget = "kestrin::metadata";

IoError io_error(std::string_view what, const std::filesystem::path& path,
                 const std::error_code& ec) {
  IoErrorKind kind = IoErrorKind::Other;
  if (ec == std::errc::no_such_file_or_directory) kind = IoErrorKind::NotFound;
  if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted) {
    kind = IoErrorKind::PermissionDenied;
  }
  return IoError{kind, fmt::format("{} {}: {}", what, path.string(), ec.message())};
}

std::expected<EnvData, IoError> write_back(const EnvData& data, const std::filesystem::path& path) {
  std::string text = env_data_to_pretty_json(data) + "\n";
  if (auto w = replace_metadata_file(path, text); !w) {
    return std::unexpected(io_error("failed to write", path, w.error()));
  }
  remember_registry(path, std::move(text), data);
  return data;
}

// A write cut before its rename leaves its temporary file beside the registry, which stays whole.
// Only the holder of the registry's lock writes one, and that is this load now, so every such
// file is a leftover.
void remove_cut_temporaries(const std::filesystem::path& app_data) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(app_data, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!is_metadata_temporary(name)) continue;
    std::error_code removed;
    std::filesystem::remove(it->path(), removed);
    if (removed) {
      log::warn(kLoaderTarget, "Failed to remove the temporary file {} of a cut write: {}",
                it->path().string(), removed.message());
    } else {
      log::info(kLoaderTarget, "Removed the temporary file {} of a cut write", it->path().string());
    }
  }
}

// Steps that run with the exclusive lock held: read, repair or rebuild, write back.
std::expected<EnvData, IoError> load_locked(const platform::UniqueFd& fd,
                                            const std::filesystem::path& app_data,
                                            const std::filesystem::path& path) {
  remove_cut_temporaries(app_data);
  auto raw = platform::read_all(fd);
  if (!raw) return std::unexpected(io_error("failed to read", path, raw.error()));
  if (!utf8::is_valid(*raw)) {
    return std::unexpected(IoError{IoErrorKind::InvalidData,
                                   fmt::format("failed to read {}: stream did not contain valid "
                                               "UTF-8",
                                               path.string())});
  }
  // A registry in today's format reads at once. One that does not may hold environments of the
  // retired kind, which today's reader refuses: only then is the text read without a schema to
  // drop them (a file that reads at once has none to drop).
  auto parsed = deserialize_env_data(*raw);
  TextRepair legacy{std::move(*raw), false};
  if (!parsed) {
    legacy = remove_legacy_internal_environments(std::move(legacy.text));
    if (legacy.removed) parsed = deserialize_env_data(legacy.text);
  }
  if (parsed) {
    RegistryRepair keys = migrate_suffixed_keys(std::move(*parsed));
    if (keys.changed) log::info(kLoaderTarget, "Migrated metadata from suffixed to UUID-only keys");
    RegistryRepair pruned = prune_stale_environments(std::move(keys.data));
    if (!legacy.removed && !keys.changed && !pruned.changed) {
      // The next change of this start finds the file as read here, and does not parse it again.
      remember_registry(path, std::move(legacy.text), pruned.data);
      return std::move(pruned.data);
    }
    if (pruned.changed) log::info(kLoaderTarget, "Removed stale projects from metadata");
    auto written = write_back(pruned.data, path);
    if (written) log::info(kLoaderTarget, "Metadata migrations written to file");
    return written;
  }
  log::info(kLoaderTarget, "Failed to parse metadata: {}", parsed.error().display());
  log::info(kLoaderTarget, "Attempting service_type migration");
  auto migrated = migrate_service_types(legacy.text);
  if (migrated) {
    log::info(kLoaderTarget, "service_type migration successful");
    log::info(kLoaderTarget, "Attempting suffix migration");
    RegistryRepair keys = migrate_suffixed_keys(std::move(*migrated));
    log::info(kLoaderTarget, "{}",
              keys.changed ? "Suffix migration was successful" : "Suffix migration unnecessary");
    log::info(kLoaderTarget, "Attempting stale project migration");
    RegistryRepair pruned = prune_stale_environments(std::move(keys.data));
    log::info(kLoaderTarget, "{}",
              pruned.changed ? "Stale project migration was successful"
                             : "Stale project migration unnecessary");
    auto written = write_back(pruned.data, path);
    if (written) log::info(kLoaderTarget, "Both migrations completed successfully");
    return written;
  }
  log::info(kLoaderTarget, "Migration failed: {}", migrated.error());
  log::info(kLoaderTarget, "Attempting to reconstruct metadata from filesystem...");
  EnvData rebuilt = reconstruct_metadata_from_filesystem(app_data);
  log::info(kLoaderTarget, "Reconstructed metadata with {} environments from filesystem",
            rebuilt.environments.size());
  return write_back(rebuilt, path);
}

std::expected<HeldMetadataFile, IoError> hold(const std::filesystem::path& path,
                                              const platform::LockSchedule& schedule) {
  auto held = HeldMetadataFile::open_and_hold(path, platform::Creation::OpenExisting,
                                              platform::LockMode::Exclusive, schedule);
  if (!held) return std::unexpected(io_error("failed to open", path, held.error()));
  if (!*held) {
    log::warn(kLoaderTarget, "{}: {}", path.string(), kLockTimeoutMessage);
    return std::unexpected(IoError{IoErrorKind::TimedOut, std::string(kLockTimeoutMessage)});
  }
  return std::move(**held);
}

}  // namespace

std::expected<EnvData, IoError> load_metadata(const std::filesystem::path& app_data,
                                              const platform::LockSchedule& schedule) {
  namespace fs = std::filesystem;
  log::debug(kLoaderTarget, "using application data path {}", app_data.string());
  std::error_code ec;
  (void)fs::status(app_data, ec);
  if (ec) {
    log::info(kLoaderTarget, "application data folder not found; creating");
    // Every session lives below it: the folder is this user's alone, whatever the umask.
    if (auto made = platform::create_private_dirs(app_data); !made) {
      return std::unexpected(io_error("failed to create folder", app_data, made.error()));
    }
  }
  const fs::path path = metadata_path_in(app_data);

  std::error_code file_ec;
  (void)fs::status(path, file_ec);
  bool created_here = false;
  if (file_ec) {
    log::info(kLoaderTarget, "{} file not found; creating", kMetadataFileName);
    auto created = platform::open_file(path, {.access = platform::Access::ReadWrite,
                                              .creation = platform::Creation::CreateNew,
                                              .mode = 0600,
                                              .exact_mode = true});
    if (!created && created.error() != std::errc::file_exists) {
      return std::unexpected(io_error("failed to create", path, created.error()));
    }
    // Otherwise another process created it just now: load what it wrote.
    created_here = created.has_value();
  } else {
    log::debug(kLoaderTarget, "found {}; parsing", kMetadataFileName);
  }

  auto held = hold(path, schedule);
  if (!held) return std::unexpected(std::move(held.error()));
  if (created_here) {
    // Empty still, unless another process that opened it in the instant since wrote first.
    auto size = platform::file_size(held->file());
    if (!size || *size == 0) {
      EnvData empty;
      if (auto w = replace_metadata_file(path, env_data_to_json(empty) + "\n"); !w) {
        return std::unexpected(io_error("failed to write", path, w.error()));
      }
      return empty;
    }
  }
  return load_locked(held->file(), app_data, path);
}

}  // namespace kestrin::metadata
