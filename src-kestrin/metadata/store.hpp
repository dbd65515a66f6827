// The metadata file `.kestrin-metadata` in the application data folder while the backend runs:
// where it lies, the plain reader, the merging writer, environment removal, and the helpers
// other components use to look an environment up or register one.
//
// Every access goes through the file's own lock (flock on the descriptor, so it excludes other
// processes and other descriptors of this process alike): readers take it shared, writers
// exclusive, and each writer's read, change and rewrite happen under one exclusive lock, so
// concurrent writers of different environments never lose one. A change is never made in place:
// the whole new text goes to a temporary file beside it, flushed to disk, and is renamed over the
// name, so a kill at any moment leaves the old registry or the new one, never an empty file or a
// prefix. Since the rename puts a new file under the name, a lock is good only while the file
// locked is still the one the name gives: after each lock the holder checks that, and one that
// locked a file replaced meanwhile opens the name again and locks anew. A holder's rename is its
// last act on the file, so the next holder of the new file never overlaps a change. In front of
// the file's lock, the operations of this process wait for their turn in the order they came
// (HeldMetadataFile), so the lock's time-out only ever waits for other processes:
// a burst of registrations from many requests queues and is written, one after the other. A
// writer that cannot get the lock in time changes nothing, logs a warning and says so through its
// try_ form. Failures of the file itself (open, read, parse, write) are faults: they are thrown
// as MetadataFault and end the calling operation.
//
// The registry as this process last read or wrote it stays in memory, so that a lookup or a
// change of one entry does not parse a file of thousands of entries again: under the lock, the
// file's bytes are compared with the ones kept (or, for a file left alone for a few seconds, its
// identity, size and times), and only a file that differs is parsed. A file replaced or rewritten
// by anyone else (a repair, a restore, another program) is read as it is now. Each change still
// writes the whole file.
//
// Who may call a throwing form: only code with a catch of MetadataFault at the top of its
// operation, where a fault may end that whole operation: the backend start and the start-up
// steps it runs (initialize_metadata among them). Request handlers, tasks and reconcilers call
// value-returning forms only: the loader's load_metadata, or any form here through
// capture_fault, so that a fault becomes their own error answer, never the server's generic 500
// or an exception that ends a task.
//
// Thread-safety: safe from any thread and any process; the turns and the file lock order them.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

#include "metadata/env_data.hpp"
#include "platform/file_lock.hpp"

namespace kestrin::metadata {

inline constexpr std::string_view kMetadataFileName = ".kestrin-metadata";
inline constexpr std::string_view kLockTimeoutMessage =
    "Failed to acquire lock on metadata file within timeout";

class MetadataFault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The folder joined with the file name; the bare file name while the folder is empty.
std::filesystem::path metadata_path_in(const std::filesystem::path& folder);
// metadata_path_in(APP_DATA_PATH).
std::filesystem::path metadata_path();

// Runs one throwing form and gives its fault as the error value.
template <class Form>
auto capture_fault(Form&& form) -> std::expected<std::invoke_result_t<Form>, MetadataFault> {
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<Form>>) {
      form();
      return {};
    } else {
      return form();
    }
  } catch (const MetadataFault& fault) {
    return std::unexpected(fault);
  }
}

// Exclusive lock on an open metadata file by the shared retry schedule; held until the
// descriptor is closed. The file's lock alone: it does not wait for this process's turn.
platform::LockResult lock_metadata_file(const platform::UniqueFd& file,
                                        const platform::LockSchedule& schedule = {});

// An open metadata file held for one operation: this process's turn, then the file's lock.
// Turns are given in the order they were asked for and only one is out at a time, so the file's
// lock is never refused because of this process. The schedule counts from the request for the
// turn, and once the turn comes the lock is tried at least once however long that took: a turn
// that waited behind a burst of this process's operations still gets a free file. Closing the
// file (the holder's end) releases the lock, then passes the turn on. A thread that holds a turn
// never asks for another: it would wait for itself.
class HeldMetadataFile {
 public:
  // Opens the metadata file `path` (read-write, created by `creation`) and holds it, opening the
  // name again while the file locked turns out to have been replaced by another holder's rename.
  // None when the lock was not had by the schedule; an open that fails is its error.
  static std::expected<std::optional<HeldMetadataFile>, std::error_code> open_and_hold(
      const std::filesystem::path& path, platform::Creation creation, platform::LockMode mode,
      const platform::LockSchedule& schedule);
  HeldMetadataFile(HeldMetadataFile&& o) noexcept
      : turn_(std::exchange(o.turn_, false)),
        replaced_(std::exchange(o.replaced_, false)),
        file_(std::move(o.file_)) {}
  HeldMetadataFile& operator=(HeldMetadataFile&&) = delete;
  ~HeldMetadataFile();

  const platform::UniqueFd& file() const { return file_; }
  // The file held was renamed over (replace_metadata_file).
  void replaced() { replaced_ = true; }

 private:
  explicit HeldMetadataFile(platform::UniqueFd file) : turn_(true), file_(std::move(file)) {}
  bool turn_ = false;
  bool replaced_ = false;
  platform::UniqueFd file_;
};

// Puts `text` under `path` whole: a temporary file beside it (flushed to disk) renamed over it.
// Called with the file's exclusive lock held, and as the holder's last change to the file.
platform::FileResult<void> replace_metadata_file(const std::filesystem::path& path,
                                                 std::string_view text);

// Whether `name`, an entry of the application data folder, is a temporary file that a write of
// the metadata file left when it was cut before its rename.
bool is_metadata_temporary(std::string_view name);

// The whole registry as it is now. A missing file, a read error, text the reader refuses or a
// shared lock not obtained in time is a fault; an empty file is the empty registry.
EnvData read_env_metadata(const platform::LockSchedule& schedule = {});
// The same registry shared with the one kept in memory, for lookups: nothing of it is copied,
// and it never changes while held (a later change of the file makes a new one).
std::shared_ptr<const EnvData> read_env_metadata_shared(
    const platform::LockSchedule& schedule = {});

// Keeps `data`, which the file at `path` reads as while its `text` is the file's bytes, for the
// next lookup or change, which then compares the bytes instead of parsing them. For a reader of
// the file that holds its exclusive lock (the start's loader), just after its read or write.
void remember_registry(const std::filesystem::path& path, std::string text, const EnvData& data);

enum class WriteOutcome { Written, LockTimedOut };

// Merges `data` into the file: each of its environments replaces the file's entry of that id
// whole or is added, entries it does not name stay, and its Kestrin entry replaces the file's.
// Creates the file when missing. Written compact, without a line end, and only when the merge
// changed the registry.
WriteOutcome try_write_env_metadata(const EnvData& data,
                                    const platform::LockSchedule& schedule = {});
void write_env_metadata(const EnvData& data, const platform::LockSchedule& schedule = {});

// Drops one environment; a file that did not hold the id is left as it is.
WriteOutcome try_remove_environment_from_metadata(const std::string& id,
                                                  const platform::LockSchedule& schedule = {});
void remove_environment_from_metadata(const std::string& id,
                                      const platform::LockSchedule& schedule = {});

// Registers one environment under `name` (replacing an entry of that name) in one locked
// read-modify-write, leaving every other entry and the Kestrin entry as the file holds them.
// The file must exist (start-up creates it); a missing one is a fault.
WriteOutcome try_add_environment_to_metadata(const std::string& name, const EnvDetails& details,
                                             const platform::LockSchedule& schedule = {});
void add_environment_to_metadata(const std::string& name, const EnvDetails& details,
                                 const platform::LockSchedule& schedule = {});

// Changes the registry as the file holds it in one locked read-modify-write; `change` returns
// false when it changed nothing, which leaves the file unwritten unless it is empty. Creates the
// file when missing.
WriteOutcome try_change_registry(const std::function<bool(EnvData&)>& change,
                                 const platform::LockSchedule& schedule = {});

// Changes the entry of `name` in one locked read-modify-write; `change` returns false when it
// changed nothing, which leaves the file unwritten. A file without that entry is left as it is
// and `change` is not called. The file must exist.
WriteOutcome try_update_environment(const std::string& name,
                                    const std::function<bool(EnvDetails&)>& change,
                                    const platform::LockSchedule& schedule = {});

enum class AddOutcome { Added, AlreadyPresent, LockTimedOut, Declined };

// Registers `details` under `name` only when the file has no entry of that name, deciding and
// writing under one lock, so that an entry another writer made meanwhile is never replaced by
// this one. A file that holds the name is left as it is. The file must exist.
AddOutcome try_add_environment_if_missing(const std::string& name, const EnvDetails& details,
                                          const platform::LockSchedule& schedule = {});

// As try_add_environment_if_missing, with `first` called once the file's lock is held and before
// anything is registered, told whether the entry is missing (and so is to be written): when it
// answers false, nothing is (Declined). For a caller whose own check must come under this lock, as
// a database transaction that confirms a row before the entry is made: the file's lock is taken
// first, so that the caller holds nothing else while it waits.
AddOutcome try_add_environment_if_missing_after(const std::string& name, const EnvDetails& details,
                                                const std::function<bool(bool missing)>& first,
                                                const platform::LockSchedule& schedule = {});

// Saves the TLS strategy that worked for uv, changing nothing else, in one locked
// read-modify-write. Creates the file when missing.
WriteOutcome try_save_ssl_strategy(SslStrategy strategy,
                                   const platform::LockSchedule& schedule = {});

// The entry of a research project's folder, as a new session registers it: the path
// <app data>/projects/<project_id>, the ResearchSession type and one service of type None with an
// empty uv command.
EnvDetails research_project_environment(const std::filesystem::path& app_data,
                                        std::string_view project_id);
// Registers that entry under the project id, replacing an entry of that id. Never throws: the
// text of a failure (the file's lock not had in time, a file that cannot be read or written).
std::optional<std::string> register_research_project_environment(
    const std::filesystem::path& app_data, const std::string& project_id,
    const platform::LockSchedule& schedule = {});

// The env type registered under `name`, or none.
std::optional<EnvType> get_env_type(const std::string& name,
                                    const platform::LockSchedule& schedule = {});

}  // namespace kestrin::metadata
