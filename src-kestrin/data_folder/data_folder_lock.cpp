#include "data_folder/data_folder_lock.hpp"

#include <fmt/format.h>

#include <climits>
#include <thread>

#include "json/json.hpp"
#include "platform/file_lock.hpp"
#include "platform/process_info.hpp"
#include "platform/programs.hpp"

namespace kestrin::data_folder {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxRecord = 16 * 1024;
constexpr std::chrono::milliseconds kRecordPause{20};

LockError failed(const fs::path& folder, const std::error_code& ec) {
  return LockError{
      LockError::Kind::Failed, std::nullopt,
      fmt::format("cannot lock the data folder {}: {}", folder.string(), ec.message())};
}

// The holder the file names, when it is whole and names a process that runs: a holder that has
// just taken the lock may not have written it yet, and until then the file may still name the
// one before.
std::optional<Holder> read_holder(const platform::UniqueFd& fd) {
  auto text = platform::read_up_to(fd, kMaxRecord);
  if (!text || text->empty()) return std::nullopt;
  auto doc = json::parse_strict(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto pid = doc->find("pid");
  auto program = doc->find("program");
  if (pid == doc->end() || !pid->is_number_integer() || program == doc->end() ||
      !program->is_string()) {
    return std::nullopt;
  }
  const int64_t id = pid->get<int64_t>();
  if (id <= 0 || id > INT_MAX || !platform::process_exists(static_cast<uint32_t>(id))) {
    return std::nullopt;
  }
  Holder h{static_cast<int>(id), program->get<std::string>(), std::nullopt};
  if (auto handover = doc->find("handover"); handover != doc->end() && handover->is_string()) {
    h.handover = fs::path(handover->get<std::string>());
  }
  return h;
}

// The folder's holder as the system names it, when the lock file cannot: the process that holds
// the folder's own lock, with its executable.
std::optional<Holder> holder_of_folder(const platform::UniqueFd& dir) {
  const auto pid = platform::lock_holder(dir);
  if (!pid || *pid > INT_MAX) return std::nullopt;
  const auto program = platform::process_executable(*pid);
  return Holder{static_cast<int>(*pid), program ? program->string() : "unknown program",
                std::nullopt};
}

}  // namespace

std::string in_use_sentence(const fs::path& folder, const std::optional<Holder>& holder) {
  const std::string who = holder ? fmt::format("{} (process {})", holder->program, holder->pid)
                                 : std::string("another process");
  return fmt::format(
      "The data folder {} is in use by {}; only one program can use a data folder at a time",
      folder.string(), who);
}

std::expected<std::unique_ptr<FolderLock>, LockError> FolderLock::acquire(
    const fs::path& folder, std::chrono::milliseconds record_wait) {
  if (auto made = platform::create_private_dirs(folder); !made) {
    return std::unexpected(failed(folder, made.error()));
  }
  auto dir = platform::open_folder_for_lock(folder);
  if (!dir) return std::unexpected(failed(folder, dir.error()));
  platform::OpenOptions options;
  options.access = platform::Access::ReadWrite;
  options.creation = platform::Creation::CreateIfMissing;
  options.follow_symlinks = false;
  options.mode = 0600;
  options.exact_mode = true;
  auto fd = platform::open_file(folder / kLockFileName, options);
  if (!fd) return std::unexpected(failed(folder, fd.error()));
  const auto deadline = std::chrono::steady_clock::now() + record_wait;
  std::optional<Holder> holder;
  while (true) {
    auto folder_locked = platform::try_lock_file(*dir, platform::LockMode::Exclusive);
    if (!folder_locked) return std::unexpected(failed(folder, folder_locked.error()));
    auto locked = platform::try_lock_file(*fd, platform::LockMode::Exclusive);
    if (!locked) return std::unexpected(failed(folder, locked.error()));
    if (*folder_locked && *locked) {
      // What an earlier holder wrote goes at once: nobody is told of a process that has ended.
      if (auto cleared = platform::rewrite_all(*fd, ""); !cleared) {
        return std::unexpected(failed(folder, cleared.error()));
      }
      return std::unique_ptr<FolderLock>(new FolderLock(folder, std::move(*dir), std::move(*fd)));
    }
    if (*locked) {
      // The folder is held, and this file by nobody: it was removed or replaced under its holder,
      // and whatever it says is not the holder's word.
      (void)platform::unlock_file(*fd);
      if (auto named = holder_of_folder(*dir)) holder = std::move(named);
    } else {
      // A holder of the file alone (an earlier version of the program) takes the folder's lock
      // for nobody else.
      if (*folder_locked) (void)platform::unlock_file(*dir);
      if (auto named = read_holder(*fd)) {
        holder = std::move(named);
        break;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(kRecordPause);
  }
  return std::unexpected(
      LockError{LockError::Kind::InUse, holder, in_use_sentence(folder, holder)});
}

std::expected<void, std::string> FolderLock::describe(const std::optional<fs::path>& handover) {
  const auto exe = platform::own_executable_path();
  nlohmann::json record{{"pid", platform::current_pid()},
                        {"program", exe ? exe->string() : std::string("unknown program")}};
  if (handover) record["handover"] = handover->string();
  if (auto written = platform::rewrite_all(fd_, json::dump_sorted(record) + "\n"); !written) {
    return std::unexpected(fmt::format("cannot write {}: {}", (folder_ / kLockFileName).string(),
                                       written.error().message()));
  }
  return {};
}

}  // namespace kestrin::data_folder
