// Rebuilds a research project as it stood at one artifact version, in a fresh private folder of
// the system's temporary directory: the version's snapshot members at their recorded versions
// under artifacts/, the Python utilities package, the project's uploads and data folders (linked,
// or copied when links are refused and the space suffices) and the project's other artifact
// files (data, not Python) linked in by symbolic link, then hard link, then copy. The folder
// belongs to the returned VersionSnapshotDir and is removed when it goes; links inside are
// removed as links, so the project's own files are never touched.
//
// The project's folders are reached without following a link below the data folder, and the
// snapshot's own folders without following one below the snapshot: a link planted as the project
// folder or its uploads, data or artifacts folder fails the snapshot ("I/O error:
// projects/<id>/uploads: Too many levels of symbolic links"), so nothing outside is linked in,
// copied or written through. The folder is created exclusively with mode 0700. Only the two
// queries at the start use the connection. Link, copy and free-space calls go through a
// SnapshotFileOps, replaceable so that the fallbacks can be exercised.
//
// Thread-safety: any thread; separate snapshots never share a folder.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "db/sqlite.hpp"

namespace kestrin::artifacts::snapshot_materializer {

// Owns one temporary folder; dropping it deletes the folder recursively (errors ignored).
class VersionSnapshotDir {
 public:
  explicit VersionSnapshotDir(std::filesystem::path path) : path_(std::move(path)) {}
  VersionSnapshotDir(VersionSnapshotDir&& o) noexcept : path_(std::move(o.path_)) {
    o.path_.clear();
  }
  VersionSnapshotDir& operator=(VersionSnapshotDir&& o) noexcept;
  VersionSnapshotDir(const VersionSnapshotDir&) = delete;
  VersionSnapshotDir& operator=(const VersionSnapshotDir&) = delete;
  ~VersionSnapshotDir();

  const std::filesystem::path& path() const { return path_; }

 private:
  void remove();

  std::filesystem::path path_;
};

struct SnapshotError {
  enum class Kind { Io, Database };
  Kind kind = Kind::Io;
  std::string text;
  // "I/O error: {}" or "database error: {}".
  std::string display() const;
};

enum class LinkMode { Symlink, HardLink, Copy };
std::string_view link_mode_name(LinkMode mode);  // "Symlink", "HardLink", "Copy"

// The file-system calls whose failure changes what the snapshot holds.
class SnapshotFileOps {
 public:
  virtual ~SnapshotFileOps() = default;
  virtual std::error_code symlink_file(const std::filesystem::path& target,
                                       const std::filesystem::path& link);
  virtual std::error_code hard_link(const std::filesystem::path& target,
                                    const std::filesystem::path& link);
  virtual std::error_code copy_file(const std::filesystem::path& from,
                                    const std::filesystem::path& to);
  virtual std::error_code symlink_directory(const std::filesystem::path& target,
                                            const std::filesystem::path& link);
  // Free bytes of the volume that holds `path`.
  virtual std::expected<uint64_t, std::error_code> free_space(const std::filesystem::path& path);
};

// Writes the utilities package (utils/ and an empty artifacts/__init__.py) into a folder, with
// the credential account key it names. Its failures are its own to log.
using UtilsPackageWriter =
    std::function<void(const std::filesystem::path& folder, std::string_view entity_id)>;

struct MaterializeOptions {
  // Unset: the snapshot has no utilities package, which is logged.
  UtilsPackageWriter write_utils_package;
  // Where snapshot folders are made; empty: the system's temporary directory.
  std::filesystem::path temp_parent;
  // Null: the real file system.
  SnapshotFileOps* file_ops = nullptr;
};

std::expected<VersionSnapshotDir, SnapshotError> materialize_version_snapshot(
    std::string_view project_id, std::string_view version_id, std::string_view entity_id,
    db::Connection& conn, const MaterializeOptions& options = {});

// snapshot_root/<folder_name> as a directory link to the project's folder of that name, or a
// copy of it when the link is refused and the free space allows; a missing project folder gives
// nothing. Fails only when the project's folder is not reached without a link below the data
// folder; the other failures are logged.
std::expected<void, SnapshotError> link_project_folder(std::string_view project_id,
                                                       std::string_view folder_name,
                                                       const std::filesystem::path& snapshot_root,
                                                       SnapshotFileOps* file_ops = nullptr);

// Files below <base>/<project>/artifacts that are not Python modules, relative to that folder;
// .venv, __pycache__, .git and .DS_Store are skipped with everything below them, and links are
// neither followed nor listed. The order is the walk's. A missing artifacts folder has none; one
// not reached without a link below `base` fails with the system's error.
std::expected<std::vector<std::filesystem::path>, std::error_code> collect_artifact_data_files(
    const std::filesystem::path& base, const std::filesystem::path& project);

// Bytes of the regular files below `folder`, links neither followed nor counted; 0 when missing.
uint64_t folder_size(const std::filesystem::path& folder);

// True when the volume of `destination_folder` has at least folder_size(source_folder) bytes
// free, or when the free space cannot be determined (logged).
bool has_room_for_artifact_data(const std::filesystem::path& source_folder,
                                const std::filesystem::path& destination_folder,
                                std::string_view project_id, SnapshotFileOps* file_ops = nullptr);

}  // namespace kestrin::artifacts::snapshot_materializer
