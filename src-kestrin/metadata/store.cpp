#include "metadata/store.hpp"

#include "common/app_data.hpp"
#include "common/logging.hpp"
#include "platform/file.hpp"

namespace kestrin::metadata {
namespace {

constexpr std::string_view kTarget = "kestrin::metadata";

[[noreturn]] void fault(std::string_view step, const std::filesystem::path& path,
                        const std::error_code& ec) {
  throw MetadataFault(fmt::format("failed to {} {}: {}", step, path.string(), ec.message()));
}

// Read-write like every other user of the file, so a file the backend could not update is
// refused by readers too rather than looking healthy. A file created here is this user's alone.
platform::UniqueFd open_or_fault(const std::filesystem::path& path, platform::Creation creation) {
  auto fd = platform::open_file(path, {.access = platform::Access::ReadWrite,
                                       .creation = creation,
                                       .mode = 0600,
                                       .exact_mode = true});
  if (!fd) fault("open", path, fd.error());
  return std::move(*fd);
}

EnvData parse_or_fault(const std::string& text, const std::filesystem::path& path) {
  if (text.empty()) return EnvData{};
  auto data = deserialize_env_data(text);
  if (!data) {
    throw MetadataFault(
        fmt::format("failed to parse {}: {}", path.string(), data.error().display()));
  }
  return std::move(*data);
}

// One read-modify-write under one exclusive lock.
template <class Change>
WriteOutcome update_file(std::string_view operation, bool create, Change&& change,
                         const platform::LockSchedule& schedule) {
  const std::filesystem::path path = metadata_path();
  platform::UniqueFd fd = open_or_fault(
      path, create ? platform::Creation::CreateIfMissing : platform::Creation::OpenExisting);
  if (lock_metadata_file(fd, schedule) == platform::LockResult::TimedOut) {
    log::warn(kTarget, "{}: {}; {} skipped", path.string(), kLockTimeoutMessage, operation);
    return WriteOutcome::LockTimedOut;
  }
  auto text = platform::read_all(fd);
  if (!text) fault("read", path, text.error());
  EnvData data = parse_or_fault(*text, path);
  change(data);
  if (auto w = platform::rewrite_all(fd, env_data_to_json(data)); !w) {
    fault("write", path, w.error());
  }
  return WriteOutcome::Written;
}

}  // namespace

std::filesystem::path metadata_path_in(const std::filesystem::path& folder) {
  return folder / kMetadataFileName;
}

std::filesystem::path metadata_path() { return metadata_path_in(app_data_path()); }

platform::LockResult lock_metadata_file(const platform::UniqueFd& file,
                                        const platform::LockSchedule& schedule) {
  return platform::lock_file(file, platform::LockMode::Exclusive, schedule);
}

EnvData read_env_metadata(const platform::LockSchedule& schedule) {
  const std::filesystem::path path = metadata_path();
  platform::UniqueFd fd = open_or_fault(path, platform::Creation::OpenExisting);
  if (platform::lock_file(fd, platform::LockMode::Shared, schedule) ==
      platform::LockResult::TimedOut) {
    log::warn(kTarget, "{}: {}; read refused", path.string(), kLockTimeoutMessage);
    throw MetadataFault(std::string(kLockTimeoutMessage));
  }
  auto text = platform::read_all(fd);
  if (!text) fault("read", path, text.error());
  return parse_or_fault(*text, path);
}

WriteOutcome try_write_env_metadata(const EnvData& data, const platform::LockSchedule& schedule) {
  log::debug(kTarget, "Writing environment data to file, {}", debug_text(data));
  return update_file(
      "write", true,
      [&](EnvData& file) {
        for (const auto& [id, details] : data.environments) {
          insert_environment(file.environments, id, details);
        }
        file.kestrin = data.kestrin;
      },
      schedule);
}

void write_env_metadata(const EnvData& data, const platform::LockSchedule& schedule) {
  (void)try_write_env_metadata(data, schedule);
}

WriteOutcome try_remove_environment_from_metadata(const std::string& id,
                                                  const platform::LockSchedule& schedule) {
  log::info(kTarget, "Removing environment {} from metadata", id);
  WriteOutcome outcome = update_file(
      "removal", true,
      [&](EnvData& file) {
        if (file.environments.erase(id) > 0) {
          log::info(kTarget, "Environment {} found and removed from metadata", id);
        } else {
          log::info(kTarget, "Environment {} not found in metadata, nothing to remove", id);
        }
      },
      schedule);
  if (outcome == WriteOutcome::Written) {
    log::info(kTarget, "Successfully removed environment {} from metadata file", id);
  }
  return outcome;
}

void remove_environment_from_metadata(const std::string& id,
                                      const platform::LockSchedule& schedule) {
  (void)try_remove_environment_from_metadata(id, schedule);
}

WriteOutcome try_add_environment_to_metadata(const std::string& name, const EnvDetails& details,
                                             const platform::LockSchedule& schedule) {
  log::debug(kTarget, "Registering environment {}: {}", name, debug_text(details));
  return update_file(
      "registration", false,
      [&](EnvData& file) { insert_environment(file.environments, name, details); }, schedule);
}

void add_environment_to_metadata(const std::string& name, const EnvDetails& details,
                                 const platform::LockSchedule& schedule) {
  (void)try_add_environment_to_metadata(name, details, schedule);
}

WriteOutcome try_save_ssl_strategy(SslStrategy strategy, const platform::LockSchedule& schedule) {
  log::info(kTarget, "Saving successful SSL strategy: {}", to_text(strategy));
  return update_file(
      "strategy save", true, [&](EnvData& file) { file.kestrin.ssl_strategy = strategy; },
      schedule);
}

std::optional<EnvType> get_env_type(const std::string& name,
                                    const platform::LockSchedule& schedule) {
  EnvData data = read_env_metadata(schedule);
  auto it = data.environments.find(name);
  if (it == data.environments.end()) return std::nullopt;
  return it->second.env_type;
}

}  // namespace kestrin::metadata
