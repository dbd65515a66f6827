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
  platform::OpenOptions options;
  options.access = platform::Access::ReadWrite;
  options.creation = platform::Creation::CreateIfMissing;
  options.follow_symlinks = false;
  options.mode = 0600;
  options.exact_mode = true;
  auto fd = platform::open_file(folder / kLockFileName, options);
  if (!fd) return std::unexpected(failed(folder, fd.error()));
  const auto deadline = std::chrono::steady_clock::now() + record_wait;
  while (true) {
    auto locked = platform::try_lock_file(*fd, platform::LockMode::Exclusive);
    if (!locked) return std::unexpected(failed(folder, locked.error()));
    if (*locked) {
      // What an earlier holder wrote goes at once: nobody is told of a process that has ended.
      if (auto cleared = platform::rewrite_all(*fd, ""); !cleared) {
        return std::unexpected(failed(folder, cleared.error()));
      }
      return std::unique_ptr<FolderLock>(new FolderLock(folder, std::move(*fd)));
    }
    auto holder = read_holder(*fd);
    if (holder || std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(
          LockError{LockError::Kind::InUse, holder, in_use_sentence(folder, holder)});
    }
    std::this_thread::sleep_for(kRecordPause);
  }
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
