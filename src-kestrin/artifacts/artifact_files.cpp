#include "artifacts/artifact_files.hpp"

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <unordered_map>

#include "common/app_data.hpp"
#include "common/logging.hpp"
#include "common/path_safety.hpp"
#include "db/artifacts.hpp"
#include "db/query.hpp"
#include "platform/file.hpp"

namespace kestrin::artifacts::artifact_files {
namespace {

constexpr std::string_view kArtifactFilesTarget = "kestrin::artifacts::artifact_files";
// Artifact files are the user's own source files.
constexpr uint32_t kFileMode = 0644;

// One mutex per artifact file that some thread is writing; entries go when nobody uses them.
class FileLocks {
  struct Entry {
    std::mutex mu;
    size_t users = 0;  // guarded by FileLocks::mu_
  };

 public:
  class Held {
   public:
    Held(FileLocks& owner, std::string key) : owner_(owner), key_(std::move(key)) {
      entry_ = owner_.enter(key_);
      entry_->mu.lock();
    }
    ~Held() {
      entry_->mu.unlock();
      owner_.leave(key_);
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

   private:
    FileLocks& owner_;
    std::string key_;
    Entry* entry_ = nullptr;
  };

 private:
  Entry* enter(const std::string& key) {
    std::lock_guard lock(mu_);
    auto& slot = entries_[key];
    if (!slot) slot = std::make_unique<Entry>();
    ++slot->users;
    return slot.get();
  }
  void leave(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it != entries_.end() && --it->second->users == 0) entries_.erase(it);
  }

  std::mutex mu_;
  std::unordered_map<std::string, std::unique_ptr<Entry>> entries_;  // guarded by mu_
};

// Process-wide: the files it guards are process-wide too. Never destroyed, so a writer still
// running during static destruction finds it.
FileLocks& file_locks() {
  static FileLocks* locks = new FileLocks();
  return *locks;
}

// One key per file however its path was spelt ("a//b", "a/./b").
std::string lock_key(const std::filesystem::path& file) { return file.lexically_normal().string(); }

struct Location {
  std::filesystem::path app_data;
  std::filesystem::path relative_dir;  // below app_data: projects/<id>/artifacts/...
  std::filesystem::path relative_file;
  std::filesystem::path file;
};

std::expected<Location, WriteFailure> locate(const std::filesystem::path& app_data,
                                             std::string_view project_id,
                                             std::string_view artifact_path) {
  if (app_data.empty()) return std::unexpected(WriteFailure{"application data folder is not set"});
  if (!is_single_path_segment(project_id)) {
    return std::unexpected(WriteFailure{fmt::format("Invalid project_id: {}", project_id)});
  }
  if (!is_safe_relative_path(artifact_path)) {
    return std::unexpected(WriteFailure{"artifact path is unsafe"});
  }
  auto segments = safe_relative_segments(artifact_path);
  if (!segments) return std::unexpected(WriteFailure{"artifact path is unsafe"});
  Location loc;
  loc.app_data = app_data;
  loc.relative_dir = std::filesystem::path("projects") / std::string(project_id) / "artifacts";
  for (size_t i = 0; i + 1 < segments->size(); ++i) loc.relative_dir /= (*segments)[i];
  loc.relative_file = loc.relative_dir / segments->back();
  loc.file = app_data / loc.relative_file;
  return loc;
}

std::expected<void, WriteFailure> write_at(const Location& loc, std::string_view code) {
  // Only the data folder is trusted: a link planted as the project folder, its artifacts folder
  // or a folder of the artifact path is refused, never written through.
  if (auto made = platform::create_directories_beneath(loc.app_data, loc.relative_dir); !made) {
    return std::unexpected(WriteFailure{made.error().message()});
  }
  // Not flushed: the database holds every version's code and commits without a flush too.
  if (auto w = platform::write_file_atomic_beneath(loc.app_data, loc.relative_file, code, kFileMode,
                                                   platform::Flush::No);
      !w) {
    return std::unexpected(WriteFailure{w.error().message()});
  }
  return {};
}

}  // namespace

std::filesystem::path project_folder(std::string_view project_id) {
  return std::filesystem::path(app_data_path()) / "projects" / std::string(project_id);
}

std::filesystem::path artifact_file_path(std::string_view project_id,
                                         std::string_view artifact_path) {
  return project_folder(project_id) / "artifacts" / std::string(artifact_path);
}

std::expected<void, std::string> project_dir_for_id(std::string_view project_id) {
  if (is_single_path_segment(project_id)) return {};
  return std::unexpected(fmt::format("Invalid project_id: {}", project_id));
}

bool is_writable_location(std::string_view project_id, std::string_view artifact_path) {
  return is_single_path_segment(project_id) && is_safe_relative_path(artifact_path);
}

std::expected<void, WriteFailure> write_artifact_file(const std::filesystem::path& app_data,
                                                      std::string_view project_id,
                                                      std::string_view artifact_path,
                                                      std::string_view code) {
  auto loc = locate(app_data, project_id, artifact_path);
  if (!loc) return std::unexpected(loc.error());
  FileLocks::Held held(file_locks(), lock_key(loc->file));
  return write_at(*loc, code);
}

std::expected<void, WriteFailure> write_current_artifact_file(
    db::Connection& conn, const std::filesystem::path& app_data, std::string_view project_id,
    std::string_view artifact_id, std::string_view artifact_path, std::string_view fallback_code) {
  auto loc = locate(app_data, project_id, artifact_path);
  if (!loc) return std::unexpected(loc.error());
  FileLocks::Held held(file_locks(), lock_key(loc->file));
  // Read under the lock: a version committed after this read is written by its own writer, which
  // waits for the lock and reads again.
  auto current = read_current_code(conn, artifact_id);
  if (!current) {
    log::warn(kArtifactFilesTarget,
              "[artifact_files] could not read the current version of {}: {}; writing "
              "the code at hand",
              artifact_id, current.error().display());
    return write_at(*loc, fallback_code);
  }
  return write_at(*loc, current->code);
}

struct ArtifactFileLock::Held {
  explicit Held(std::string key) : lock(file_locks(), std::move(key)) {}
  FileLocks::Held lock;
};

ArtifactFileLock::ArtifactFileLock(const std::filesystem::path& file)
    : held_(std::make_unique<Held>(lock_key(file))) {}

ArtifactFileLock::~ArtifactFileLock() = default;

db::SqlResult<CurrentCode> read_current_code(db::Connection& conn, std::string_view artifact_id) {
  auto event = db::query_latest_artifact_event(conn, artifact_id);
  if (!event) return std::unexpected(event.error());
  auto code = db::query_version_code(conn, event->version_id);
  if (!code) return std::unexpected(code.error());
  return CurrentCode{event->version_id, event->version_number, code->value_or(std::string())};
}

}  // namespace kestrin::artifacts::artifact_files
