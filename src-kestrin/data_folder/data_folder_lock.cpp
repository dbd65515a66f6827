#include "data_folder/data_folder_lock.hpp"

#include <fmt/format.h>

#include <climits>
#include <thread>

#include "json/json.hpp"
#include "platform/file_lock.hpp"
#include "platform/path_watch.hpp"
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

LockError failed_file(const fs::path& folder, const std::error_code& ec) {
  return LockError{LockError::Kind::Failed, std::nullopt,
                   fmt::format("cannot lock the data folder {}: {}: {}", folder.string(),
                               (folder / kLockFileName).string(), ec.message())};
}

// What the file says of its writer: whole, naming a process id in range, else nothing.
struct Record {
  Holder holder;
  std::optional<uint64_t> start_time;  // none from a version that wrote none
  std::optional<fs::path> folder;      // the folder's path as the writer took it
};

std::optional<Record> read_record(const platform::UniqueFd& fd) {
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
  if (id <= 0 || id > INT_MAX) return std::nullopt;
  Record r{Holder{static_cast<int>(id), program->get<std::string>(), std::nullopt}, std::nullopt,
           std::nullopt};
  if (auto handover = doc->find("handover"); handover != doc->end() && handover->is_string()) {
    r.holder.handover = fs::path(handover->get<std::string>());
  }
  if (auto start = doc->find("start_time"); start != doc->end() && start->is_number_unsigned()) {
    r.start_time = start->get<uint64_t>();
  }
  if (auto named = doc->find("folder"); named != doc->end() && named->is_string()) {
    r.folder = fs::path(named->get<std::string>());
  }
  return r;
}

// The holder the file names, when it is whole and names a process that runs: a holder that has
// just taken the lock may not have written it yet, and until then the file may still name the
// one before.
std::optional<Holder> read_holder(const platform::UniqueFd& fd) {
  auto record = read_record(fd);
  if (!record || !platform::process_exists(static_cast<uint32_t>(record->holder.pid))) {
    return std::nullopt;
  }
  return std::move(record->holder);
}

bool same_folder(const fs::path& a, const fs::path& b) {
  std::error_code ea, eb;
  const fs::path ca = fs::weakly_canonical(a, ea);
  const fs::path cb = fs::weakly_canonical(b, eb);
  if (!ea && !eb) return ca == cb;
  return a.lexically_normal() == b.lexically_normal();
}

// A holder of `folder` by its path that holds another folder by now: the record, found in a file
// whose locks were free, names a process other than this one that still runs (same id, same start
// time, so not a later process given the id) and that took the folder of this very path. Such is
// the record in a copy of the folder put where the holder's own stood, while the holder works on
// the original that was moved aside. It takes no hand-over: it is not the folder's program.
std::optional<Holder> holder_elsewhere(const platform::UniqueFd& fd, const fs::path& folder) {
  auto record = read_record(fd);
  if (!record || !record->start_time || !record->folder) return std::nullopt;
  const auto pid = static_cast<uint32_t>(record->holder.pid);
  if (pid == platform::current_pid() || !same_folder(*record->folder, folder)) return std::nullopt;
  auto stat = platform::read_process_stat(pid);
  if (!stat || stat->start_time != *record->start_time || stat->state == 'Z' ||
      stat->state == 'X') {
    return std::nullopt;
  }
  record->holder.handover.reset();
  return std::move(record->holder);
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

std::expected<platform::UniqueFd, std::error_code> open_lock_file(const fs::path& folder,
                                                                  platform::Creation creation) {
  platform::OpenOptions options;
  options.access = platform::Access::ReadWrite;
  options.creation = creation;
  options.follow_symlinks = false;
  options.mode = 0600;
  options.exact_mode = true;
  return platform::open_file(folder / kLockFileName, options);
}

}  // namespace

std::string in_use_sentence(const fs::path& folder, const std::optional<Holder>& holder) {
  const std::string who = holder ? fmt::format("{} (process {})", holder->program, holder->pid)
                                 : std::string("another process");
  return fmt::format(
      "The data folder {} is in use by {}; only one program can use a data folder at a time",
      folder.string(), who);
}

std::string replaced_sentence(const fs::path& folder) {
  return fmt::format(
      "The data folder {} is no longer the folder this program opened: it was moved or removed, "
      "and another folder (or none) stands in its place. The program stops now so that it writes "
      "nothing into a folder it does not hold; start it again to work on the folder that is "
      "there now",
      folder.string());
}

std::expected<std::unique_ptr<FolderLock>, LockError> FolderLock::acquire(
    const fs::path& folder, std::chrono::milliseconds record_wait) {
  if (auto made = platform::create_private_dirs(folder); !made) {
    return std::unexpected(failed(folder, made.error()));
  }
  auto dir = platform::open_folder_for_lock(folder);
  if (!dir) return std::unexpected(failed(folder, dir.error()));
  const auto deadline = std::chrono::steady_clock::now() + record_wait;
  std::optional<Holder> holder;
  while (true) {
    auto folder_locked = platform::try_lock_file(*dir, platform::LockMode::Exclusive);
    if (!folder_locked) return std::unexpected(failed(folder, folder_locked.error()));
    if (*folder_locked) {
      auto fd = open_lock_file(folder, platform::Creation::CreateIfMissing);
      if (!fd) return std::unexpected(failed_file(folder, fd.error()));
      auto locked = platform::try_lock_file(*fd, platform::LockMode::Exclusive);
      if (!locked) return std::unexpected(failed(folder, locked.error()));
      if (*locked) {
        // Both free, and the record may still name a holder that runs on the folder this one
        // was copied from: the copy is refused as long as that holder runs, and left as found.
        if (auto elsewhere = holder_elsewhere(*fd, folder)) {
          return std::unexpected(
              LockError{LockError::Kind::InUse, elsewhere, in_use_sentence(folder, elsewhere)});
        }
        // What an earlier holder wrote goes at once: nobody is told of a process that has ended.
        if (auto cleared = platform::rewrite_all(*fd, ""); !cleared) {
          return std::unexpected(failed(folder, cleared.error()));
        }
        return std::unique_ptr<FolderLock>(new FolderLock(folder, std::move(*dir), std::move(*fd)));
      }
      // A holder of the file alone (an earlier version of the program) takes the folder's lock
      // for nobody else.
      (void)platform::unlock_file(*dir);
      if (auto named = read_holder(*fd)) {
        holder = std::move(named);
        break;
      }
    } else {
      // The folder is held: its file is the holder's word when the holder holds it; removed,
      // replaced or made a link, it is not, and the system's list of locks names the holder.
      // Nothing is made in a folder that another process holds.
      if (auto fd = open_lock_file(folder, platform::Creation::OpenExisting)) {
        auto locked = platform::try_lock_file(*fd, platform::LockMode::Exclusive);
        if (locked && *locked) {
          (void)platform::unlock_file(*fd);
        } else if (locked) {
          if (auto named = read_holder(*fd)) {
            holder = std::move(named);
            break;
          }
        }
      }
      // Until the holder has written who it is (or for good, when the file is not its own).
      if (auto named = holder_of_folder(*dir)) holder = std::move(named);
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(kRecordPause);
  }
  return std::unexpected(
      LockError{LockError::Kind::InUse, holder, in_use_sentence(folder, holder)});
}

std::expected<void, std::string> FolderLock::describe(const std::optional<fs::path>& handover) {
  const auto exe = platform::own_executable_path();
  const uint32_t pid = platform::current_pid();
  nlohmann::json record{{"pid", pid},
                        {"program", exe ? exe->string() : std::string("unknown program")},
                        {"folder", folder_.string()}};
  if (auto stat = platform::read_process_stat(pid)) record["start_time"] = stat->start_time;
  if (handover) record["handover"] = handover->string();
  if (auto written = platform::rewrite_all(fd_, json::dump_sorted(record) + "\n"); !written) {
    return std::unexpected(fmt::format("cannot write {}: {}", (folder_ / kLockFileName).string(),
                                       written.error().message()));
  }
  return {};
}

bool FolderLock::replaced() const {
  auto same = platform::names_same_file(dir_, folder_);
  return same && !*same;
}

ReplacementWatch::ReplacementWatch(std::shared_ptr<const FolderLock> lock,
                                   std::chrono::milliseconds interval,
                                   std::function<void()> on_replaced)
    : thread_([lock = std::move(lock), interval,
               on_replaced = std::move(on_replaced)](std::stop_token st) {
        // The notices wake the thread at once; the interval is for the changes they miss (a
        // file system without them, a watch the system refused).
        platform::PathWatch watch(lock->folder());
        std::stop_callback stop(st, [&watch] { watch.interrupt(); });
        while (!st.stop_requested()) {
          watch.wait(interval);
          if (st.stop_requested()) return;
          if (lock->replaced()) {
            on_replaced();
            return;
          }
        }
      }) {}

}  // namespace kestrin::data_folder
