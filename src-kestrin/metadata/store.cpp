#include "metadata/store.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "common/app_data.hpp"
#include "common/logging.hpp"
#include "platform/file.hpp"

namespace kestrin::metadata {
namespace {

constexpr std::string_view kStoreTarget = "kestrin::metadata";

// This process's turns at the metadata file, given out in the order they were asked for. The file
// is process-wide, so its queue is too; it is what keeps the file's own lock, whose waits are
// polls with a growing pause, from ever being contended inside the process.
class TurnQueue {
 public:
  void wait_for_turn() {
    std::unique_lock lock(mu_);
    const uint64_t ticket = next_++;
    turn_.wait(lock, [&] { return serving_ == ticket; });
  }
  void pass_on() {
    {
      std::lock_guard lock(mu_);
      ++serving_;
    }
    turn_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable turn_;
  uint64_t next_ = 0;
  uint64_t serving_ = 0;
};

// Never destroyed: a thread may still pass its turn on while the process exits.
TurnQueue& turns() {
  static TurnQueue* queue = new TurnQueue;
  return *queue;
}

[[noreturn]] void fault(std::string_view step, const std::filesystem::path& path,
                        const std::error_code& ec) {
  throw MetadataFault(fmt::format("failed to {} {}: {}", step, path.string(), ec.message()));
}

// Read-write like every other user of the file, so a file the backend could not update is
// refused by readers too rather than looking healthy. A file created here is this user's alone.
platform::FileResult<platform::UniqueFd> open_metadata(const std::filesystem::path& path,
                                                       platform::Creation creation) {
  return platform::open_file(path, {.access = platform::Access::ReadWrite,
                                    .creation = creation,
                                    .mode = 0600,
                                    .exact_mode = true});
}

std::optional<HeldMetadataFile> hold_or_fault(const std::filesystem::path& path,
                                              platform::Creation creation, platform::LockMode mode,
                                              const platform::LockSchedule& schedule) {
  auto held = HeldMetadataFile::open_and_hold(path, creation, mode, schedule);
  if (!held) fault("open", path, held.error());
  return std::move(*held);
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

// A file system may keep a file's times in steps as coarse as two seconds, so a change within
// that much of an earlier one can leave its times as they were.
constexpr int64_t kTimeStepNs = 3'000'000'000;

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The registry as this process last read or wrote it, so that a file that has not changed since
// is not parsed again: each change writes all of it, and a lookup needs one entry. What decides is
// the file's bytes: a lookup reads them and compares them with the ones the registry was read
// from or written as. It skips even that read while the file's version (which file, its size, its
// times) is the one seen when the bytes last compared equal, and only if the file's times were
// older by then than a time step: every change of a file's content or of the file under the name
// (a rename over it, a repair, a restore, a write in place by another program) gives it new times,
// except within such a step of the last one. Used with a turn held (HeldMetadataFile), which
// orders every user of it in this process; its mutex keeps a reader's copy sound all the same.
class RegistryCache {
 public:
  // The registry the held file `fd` holds now, kept here for the next lookup.
  std::shared_ptr<const EnvData> current(const platform::UniqueFd& fd,
                                         const std::filesystem::path& path) {
    Entry e = take(fd, path);
    std::shared_ptr<const EnvData> data = e.data;
    put(std::move(e));
    return data;
  }

  // The same registry as a value of the caller's own, to change and write back; until put back
  // (with keep or wrote) nothing is kept, so that a change cut short leaves nothing stale.
  struct Taken {
    EnvData data;
    std::string text;
    std::optional<platform::FileVersion> version;
    // The registry writer's generation that wrote `text` from `data`; 0 for any other.
    uint64_t generation = 0;
  };
  Taken take_for_change(const platform::UniqueFd& fd, const std::filesystem::path& path) {
    Entry e = take(fd, path);
    // Nobody else holds the records: they move out instead of being copied.
    EnvData data = e.data.use_count() == 1 ? std::move(*e.data) : EnvData(*e.data);
    return Taken{std::move(data), std::move(e.text), e.version, e.generation};
  }
  // `data` read from the file's bytes `text` just now, under the file's lock.
  void remember(const std::filesystem::path& path, std::string text, const EnvData& data) {
    put(Entry{path, std::move(text), std::make_shared<EnvData>(data), std::nullopt, 0});
  }
  // The file was left as it was. Its records may since differ from what the writer wrote them
  // from (a change may say it changed nothing and still have), so the text is no longer
  // rewritten from them in place.
  void keep(Taken taken, const std::filesystem::path& path) {
    put(Entry{path, std::move(taken.text), std::make_shared<EnvData>(std::move(taken.data)),
              taken.version, 0});
  }
  // `text` of `data` was written to the file; a text that does not read back as the records
  // (`exact` false: ill-formed UTF-8 replaced) leaves them to the next reader to parse.
  void wrote(EnvData data, std::string text, bool exact, uint64_t generation,
             const std::filesystem::path& path) {
    if (!exact) return;
    // The new file's version is left to the next lookup, which compares the bytes first.
    put(Entry{path, std::move(text), std::make_shared<EnvData>(std::move(data)), std::nullopt,
              generation});
  }

 private:
  struct Entry {
    std::filesystem::path path;
    std::string text;
    std::shared_ptr<EnvData> data;
    // Stands for `text` without a read; none until a lookup saw the file settled.
    std::optional<platform::FileVersion> version;
    uint64_t generation = 0;
  };

  Entry take(const platform::UniqueFd& fd, const std::filesystem::path& path) {
    auto version = platform::file_version(fd);
    if (!version) fault("read", path, version.error());
    // Taken before the bytes are read: a change after it gives the file times past it.
    const int64_t seen_at = now_ns();
    std::optional<Entry> kept;
    {
      std::lock_guard lock(mu_);
      kept = std::exchange(entry_, std::nullopt);
    }
    if (kept && kept->path != path) kept.reset();
    if (kept && kept->version == *version) return std::move(*kept);
    std::optional<platform::FileVersion> trusted;
    if (version->modified_ns + kTimeStepNs < seen_at &&
        version->changed_ns + kTimeStepNs < seen_at) {
      trusted = *version;
    }
    if (kept && kept->text.size() == version->size) {
      auto same = platform::holds_exactly(fd, kept->text);
      if (!same) fault("read", path, same.error());
      if (*same) {
        kept->version = trusted;
        return std::move(*kept);
      }
    }
    auto text = platform::read_all(fd);
    if (!text) fault("read", path, text.error());
    auto data = std::make_shared<EnvData>(parse_or_fault(*text, path));
    return Entry{path, std::move(*text), std::move(data), trusted, 0};
  }

  void put(Entry e) {
    std::lock_guard lock(mu_);
    entry_ = std::move(e);
  }

  std::mutex mu_;
  std::optional<Entry> entry_;
};

// Never destroyed, as the turns.
RegistryCache& registry_cache() {
  static RegistryCache* cache = new RegistryCache;
  return *cache;
}

// The writer of the registry's text, which keeps each entry's text for the next write. Used with
// a turn held, as the cache.
RegistryWriter& registry_writer() {
  static RegistryWriter* writer = new RegistryWriter;
  return *writer;
}

// What a change may touch: any part of the registry, or its head and at most the one entry named.
struct Reach {
  bool one_entry = false;
  // None: the head alone.
  const std::string* id = nullptr;
};
constexpr Reach kAnyPart{};
Reach head_and(const std::string& id) { return Reach{true, &id}; }
constexpr Reach kHeadOnly{true, nullptr};

// One read-modify-write under one exclusive lock. A change that says it changed nothing (by
// returning false) leaves the file unwritten.
template <class Change>
WriteOutcome update_file(std::string_view operation, bool create, Reach reach, Change&& change,
                         const platform::LockSchedule& schedule) {
  const std::filesystem::path path = metadata_path();
  auto held = hold_or_fault(
      path, create ? platform::Creation::CreateIfMissing : platform::Creation::OpenExisting,
      platform::LockMode::Exclusive, schedule);
  if (!held) {
    log::warn(kStoreTarget, "{}: {}; {} skipped", path.string(), kLockTimeoutMessage, operation);
    return WriteOutcome::LockTimedOut;
  }
  RegistryCache& cache = registry_cache();
  RegistryCache::Taken taken = cache.take_for_change(held->file(), path);
  bool changed = true;
  if constexpr (std::is_same_v<std::invoke_result_t<Change, EnvData&>, bool>) {
    changed = change(taken.data);
  } else {
    change(taken.data);
  }
  // An empty file is written all the same: it then holds the registry's text, as a created one.
  if (!changed && !taken.text.empty()) {
    cache.keep(std::move(taken), path);
    return WriteOutcome::Written;
  }
  // The old text's buffer takes the new one: a registry of some hundred kilobytes is not
  // allocated and faulted in anew at each change. Where it is the text the writer wrote last and
  // the change reached one entry at most, only that entry's text is put in.
  RegistryWriter& writer = registry_writer();
  std::string text = std::move(taken.text);
  bool exact = false;
  if (reach.one_entry && taken.generation != 0 && taken.generation == writer.generation()) {
    exact = writer.rewrite_one(text, taken.data, reach.id);
#ifdef KESTRIN_CHECK_REGISTRY_REWRITES
    // The sanitized build holds every such text to the one written whole.
    if (!is_env_data_json(text, taken.data)) std::abort();
#endif
  } else {
    text.clear();
    exact = writer.append(text, taken.data);
  }
  if (auto w = replace_metadata_file(path, text); !w) fault("write", path, w.error());
  held->replaced();
  cache.wrote(std::move(taken.data), std::move(text), exact, writer.generation(), path);
  return WriteOutcome::Written;
}

// The registry the file holds, shared with the cache: for lookups that copy nothing.
std::shared_ptr<const EnvData> read_shared(const platform::LockSchedule& schedule) {
  const std::filesystem::path path = metadata_path();
  auto held =
      hold_or_fault(path, platform::Creation::OpenExisting, platform::LockMode::Shared, schedule);
  if (!held) {
    log::warn(kStoreTarget, "{}: {}; read refused", path.string(), kLockTimeoutMessage);
    throw MetadataFault(std::string(kLockTimeoutMessage));
  }
  return registry_cache().current(held->file(), path);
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

std::expected<std::optional<HeldMetadataFile>, std::error_code> HeldMetadataFile::open_and_hold(
    const std::filesystem::path& path, platform::Creation creation, platform::LockMode mode,
    const platform::LockSchedule& schedule) {
  const auto asked = std::chrono::steady_clock::now();
  turns().wait_for_turn();
  HeldMetadataFile held{platform::UniqueFd()};
  for (;;) {
    auto fd = open_metadata(path, creation);
    if (!fd) return std::unexpected(fd.error());
    held.file_ = std::move(*fd);
    if (platform::lock_file_since(held.file_, mode, schedule, asked) ==
        platform::LockResult::TimedOut) {
      return std::nullopt;
    }
    auto same = platform::names_same_file(held.file_, path);
    if (!same) return std::unexpected(same.error());
    if (*same) return std::optional<HeldMetadataFile>(std::move(held));
    // Another holder renamed a new file over the one locked here while this one waited.
    held.file_.reset();
    if (std::chrono::steady_clock::now() - asked >= schedule.give_up_after) return std::nullopt;
  }
}

platform::FileResult<void> replace_metadata_file(const std::filesystem::path& path,
                                                 std::string_view text) {
  return platform::write_file_atomic(path, text, 0600, platform::Flush::ToDisk);
}

bool is_metadata_temporary(std::string_view name) {
  return platform::is_atomic_write_temporary(name, kMetadataFileName);
}

HeldMetadataFile::~HeldMetadataFile() {
  // A file this holder replaced is let go at once, and its descriptor, often the old file's last,
  // is closed on a thread of its own: freeing a large file's pages takes longer than writing it
  // anew. Where the lock cannot be let go apart or no thread starts, it is closed here.
  if (replaced_ && file_.valid() && platform::unlock_file(file_)) {
    try {
      std::thread([fd = std::move(file_)]() mutable { fd.reset(); }).detach();
    } catch (const std::system_error&) {
    }
  }
  // The lock goes first, so the next turn finds the file free.
  file_.reset();
  if (turn_) turns().pass_on();
}

EnvData read_env_metadata(const platform::LockSchedule& schedule) { return *read_shared(schedule); }

std::shared_ptr<const EnvData> read_env_metadata_shared(const platform::LockSchedule& schedule) {
  return read_shared(schedule);
}

void remember_registry(const std::filesystem::path& path, std::string text, const EnvData& data) {
  registry_cache().remember(path, std::move(text), data);
}

WriteOutcome try_write_env_metadata(const EnvData& data, const platform::LockSchedule& schedule) {
  if (log::wanted(log::Level::Debug)) {
    log::debug(kStoreTarget, "Writing environment data to file, {}", debug_text(data));
  }
  return update_file(
      "write", true, kAnyPart,
      [&](EnvData& file) {
        bool changed = file.kestrin != data.kestrin;
        file.kestrin = data.kestrin;
        for (const auto& [id, details] : data.environments) {
          auto it = file.environments.find(id);
          if (it != file.environments.end() && it->second == details) continue;
          insert_environment(file.environments, id, details);
          changed = true;
        }
        return changed;
      },
      schedule);
}

void write_env_metadata(const EnvData& data, const platform::LockSchedule& schedule) {
  (void)try_write_env_metadata(data, schedule);
}

WriteOutcome try_remove_environment_from_metadata(const std::string& id,
                                                  const platform::LockSchedule& schedule) {
  log::info(kStoreTarget, "Removing environment {} from metadata", id);
  WriteOutcome outcome = update_file(
      "removal", true, head_and(id),
      [&](EnvData& file) {
        if (file.environments.erase(id) > 0) {
          log::info(kStoreTarget, "Environment {} found and removed from metadata", id);
          return true;
        }
        log::info(kStoreTarget, "Environment {} not found in metadata, nothing to remove", id);
        return false;
      },
      schedule);
  if (outcome == WriteOutcome::Written) {
    log::info(kStoreTarget, "Successfully removed environment {} from metadata file", id);
  }
  return outcome;
}

void remove_environment_from_metadata(const std::string& id,
                                      const platform::LockSchedule& schedule) {
  (void)try_remove_environment_from_metadata(id, schedule);
}

WriteOutcome try_add_environment_to_metadata(const std::string& name, const EnvDetails& details,
                                             const platform::LockSchedule& schedule) {
  log::debug(kStoreTarget, "Registering environment {}: {}", name, debug_text(details));
  return update_file(
      "registration", false, head_and(name),
      [&](EnvData& file) { insert_environment(file.environments, name, details); }, schedule);
}

void add_environment_to_metadata(const std::string& name, const EnvDetails& details,
                                 const platform::LockSchedule& schedule) {
  (void)try_add_environment_to_metadata(name, details, schedule);
}

WriteOutcome try_change_registry(const std::function<bool(EnvData&)>& change,
                                 const platform::LockSchedule& schedule) {
  return update_file(
      "change", true, kAnyPart, [&](EnvData& file) { return change(file); }, schedule);
}

WriteOutcome try_update_environment(const std::string& name,
                                    const std::function<bool(EnvDetails&)>& change,
                                    const platform::LockSchedule& schedule) {
  return update_file(
      "update", false, head_and(name),
      [&](EnvData& file) {
        auto it = file.environments.find(name);
        if (it == file.environments.end()) return false;
        // The caller's change works on a copy: one that says it changed nothing leaves the
        // registry kept in memory as the file holds it, whatever it did to the copy.
        EnvDetails details = it->second;
        if (!change(details)) return false;
        it->second = std::move(details);
        return true;
      },
      schedule);
}

AddOutcome try_add_environment_if_missing(const std::string& name, const EnvDetails& details,
                                          const platform::LockSchedule& schedule) {
  return try_add_environment_if_missing_after(
      name, details, [](bool) { return true; }, schedule);
}

AddOutcome try_add_environment_if_missing_after(const std::string& name, const EnvDetails& details,
                                                const std::function<bool(bool missing)>& first,
                                                const platform::LockSchedule& schedule) {
  bool declined = false, added = false;
  WriteOutcome outcome = update_file(
      "registration", false, head_and(name),
      [&](EnvData& file) {
        const bool missing = !file.environments.contains(name);
        if (!first(missing)) {
          declined = true;
          return false;
        }
        if (!missing) return false;
        log::debug(kStoreTarget, "Registering environment {}: {}", name, debug_text(details));
        insert_environment(file.environments, name, details);
        added = true;
        return true;
      },
      schedule);
  if (outcome == WriteOutcome::LockTimedOut) return AddOutcome::LockTimedOut;
  if (declined) return AddOutcome::Declined;
  return added ? AddOutcome::Added : AddOutcome::AlreadyPresent;
}

WriteOutcome try_save_ssl_strategy(SslStrategy strategy, const platform::LockSchedule& schedule) {
  log::info(kStoreTarget, "Saving successful SSL strategy: {}", to_text(strategy));
  return update_file(
      "strategy save", true, kHeadOnly,
      [&](EnvData& file) { file.kestrin.ssl_strategy = strategy; }, schedule);
}

EnvDetails research_project_environment(const std::filesystem::path& app_data,
                                        std::string_view project_id) {
  EnvDetails details;
  details.path = app_data.string() + "/projects/" + std::string(project_id);
  details.env_type = EnvType::ResearchSession;
  details.services = std::vector<Service>{Service{}};
  return details;
}

std::optional<std::string> register_research_project_environment(
    const std::filesystem::path& app_data, const std::string& project_id,
    const platform::LockSchedule& schedule) {
  const EnvDetails details = research_project_environment(app_data, project_id);
  auto written =
      capture_fault([&] { return try_add_environment_to_metadata(project_id, details, schedule); });
  if (!written) return std::string(written.error().what());
  if (*written == WriteOutcome::LockTimedOut) return std::string(kLockTimeoutMessage);
  return std::nullopt;
}

std::optional<EnvType> get_env_type(const std::string& name,
                                    const platform::LockSchedule& schedule) {
  std::shared_ptr<const EnvData> data = read_shared(schedule);
  auto it = data->environments.find(name);
  if (it == data->environments.end()) return std::nullopt;
  return it->second.env_type;
}

}  // namespace kestrin::metadata
