// Where a project's artifact files live and how they are written: the project folder under the
// application data folder, the artifacts folder in it, and the file of one artifact path. Writes
// go only to checked locations (the project id one path segment, the artifact path a relative
// path of plain names under the Windows rules), create the folders they need and replace the
// file atomically without passing through a symbolic link anywhere below the application data
// folder (the project folder and its artifacts folder included), so a reader sees the old or the
// new content whole and nothing is written outside the data folder.
//
// Concurrent writes of one file are serialised by a per-file lock of this process, and the
// writers that follow a committed version, and the runs that write the file before they run it,
// write the code of the artifact's current version, read under that lock: whichever of several
// overlapping writers goes last, the file ends up holding the highest-numbered version's code.
// A holder of the lock takes any pooled connection it needs before the lock, never while holding
// it, so that writers waiting for the lock never hold the connections the holder waits for.
//
// Thread-safety: safe from any thread; a connection passed in is used by the calling thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "db/sqlite.hpp"

namespace kestrin::artifacts::artifact_files {

// <app data>/projects/<project_id>.
std::filesystem::path project_folder(std::string_view project_id);
// <app data>/projects/<project_id>/artifacts/<artifact_path>: a plain join that checks nothing;
// the artifact path keeps its own separators. For answers and logs; writers use the checked
// forms below.
std::filesystem::path artifact_file_path(std::string_view project_id,
                                         std::string_view artifact_path);

// Nothing when the id can be one folder name; otherwise "Invalid project_id: {}" with the id.
std::expected<void, std::string> project_dir_for_id(std::string_view project_id);

// Both the project id and the artifact path are usable on disk.
bool is_writable_location(std::string_view project_id, std::string_view artifact_path);

// A failed write: the system's text, or why the location was refused.
struct WriteFailure {
  std::string message;
};

// Writes `code` as the whole file below the application data folder `app_data`, under the file's
// lock. REQUIRES nothing: a location that is_writable_location refuses, or an empty `app_data`,
// fails without writing.
std::expected<void, WriteFailure> write_artifact_file(const std::filesystem::path& app_data,
                                                      std::string_view project_id,
                                                      std::string_view artifact_path,
                                                      std::string_view code);

// The per-file lock of `file` (an artifact file below some artifacts folder), held while this
// lives: the lock the writers here take for the same file.
class ArtifactFileLock {
 public:
  explicit ArtifactFileLock(const std::filesystem::path& file);
  ~ArtifactFileLock();
  ArtifactFileLock(const ArtifactFileLock&) = delete;
  ArtifactFileLock& operator=(const ArtifactFileLock&) = delete;

 private:
  struct Held;
  std::unique_ptr<Held> held_;
};

// The artifact's current version: its highest-numbered event, and that version's code (the empty
// text for a NULL code).
struct CurrentCode {
  std::string version_id;
  int32_t version_number = 0;
  std::string code;
};
// Not found when the artifact has no event, or its event names no version.
db::SqlResult<CurrentCode> read_current_code(db::Connection& conn, std::string_view artifact_id);

// Under the file's lock, writes the code of the artifact's current version (its highest-numbered
// event) as read on `conn`; when that cannot be read, `fallback_code`.
std::expected<void, WriteFailure> write_current_artifact_file(
    db::Connection& conn, const std::filesystem::path& app_data, std::string_view project_id,
    std::string_view artifact_id, std::string_view artifact_path, std::string_view fallback_code);

}  // namespace kestrin::artifacts::artifact_files
