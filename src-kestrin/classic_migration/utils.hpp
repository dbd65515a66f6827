// What a classic project migration reads and records on disk: the collection of the classic
// project's files (sorted, links and build leftovers passed over), the runtime-only files that
// never become artifacts, reading a file as text (Latin-1 when it is not UTF-8), the connection
// to the classic project's own database, and the marker file "migrated" in the classic project's
// uploads folder that carries the migration's state across runs and restarts. The marker is the
// only file a migration ever writes under a classic project's folders.
//
// Thread-safety: plain functions; the marker of one classic project is written by one migration
// at a time (the migration worker runs one at a time).
#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "db/pool.hpp"
#include "db/registry.hpp"

namespace kestrin::classic_migration {

struct MigrationFile {
  // Below the collection root, '/' between folders.
  std::string relative_path;
  std::filesystem::path absolute_path;

  bool operator==(const MigrationFile&) const = default;
};

// Needed by the classic runtime only; compared with the whole relative path.
inline constexpr std::array<std::string_view, 5> RUNTIME_ONLY_FILES = {
    "uv.lock", "pyproject.toml", "app_config.json", "preview_utils.py", "schema/schema.txt"};

bool is_runtime_only(std::string_view relative_path);

// Every regular file below `root`, sorted by relative path (byte order), then by absolute path.
// Folders and files named "__pycache__", "_validation" or ".venv" are passed over at any depth,
// as are links of every kind and the marker file at the root. An unreadable folder is logged and
// passed over; the walk itself never fails.
std::vector<MigrationFile> collect_migration_files(const std::filesystem::path& root);

// The relative paths of `files` that are runtime-only, in list order.
std::vector<std::string> runtime_only_files(const std::vector<MigrationFile>& files);

struct SourceText {
  std::string text;
  bool is_utf8 = true;
};

// The whole file as text; bytes that are not UTF-8 are decoded as Latin-1 (logged once). Only a
// read error fails. A link as the file itself is refused.
std::expected<SourceText, std::error_code> read_source_text(const std::filesystem::path& path);

// A connection to the classic project's own database, or "failed to connect to classic project
// db: {}" with the pool's error.
std::expected<db::PooledConnection, std::string> connect_classic_db(
    const db::ProjectPoolRegistry& pools, std::string_view classic_project_id);

// The artifact path of each collected file whose own name the artifact store refuses, keyed by
// the file's relative path. Artifacts are deployed and must hold on a Windows file system too:
// the characters : < > " | ? * and control characters become "_", a trailing dot or blank of a
// name becomes "_", and a device name (CON, NUL, COM1, ... with any extension) gets "_" after its
// stem ("nul.txt" becomes "nul_.txt"), as code-block file names are kept off device names. A name
// that would then meet another file's path gets "_2", "_3", ... before its extension. Paths the
// store takes as they are have no entry.
std::map<std::string, std::string> artifact_renames(const std::vector<MigrationFile>& files);

struct MigrationMarker {
  std::string research_project_id;
  bool completed = false;
  std::optional<std::string> failure;
  // The files that became artifacts under other names (artifact_renames), so that the user can
  // find them; left out of the file when empty.
  std::map<std::string, std::string> renamed_files = {};

  bool operator==(const MigrationMarker&) const = default;
};

// <app data>/uploads/<classic project id>/migrated. Callers check the id with
// is_single_path_segment before they use the path.
std::filesystem::path migration_marker_path(const std::filesystem::path& app_data,
                                            std::string_view classic_project_id);

// Compact JSON, members in the order research_project_id, completed, failure, renamed_files (an
// object from the classic file's path to its artifact path); no failure member when there is
// none, no renamed_files member when no file was renamed.
std::string serialize_migration_marker(const MigrationMarker& marker);

// The marker, or none when the id is not one path segment, or the file is missing, unreadable,
// or not an object with a text "research_project_id" and a boolean "completed" ("failure", text
// or null, is optional; other members are ignored; a repeated member makes it unreadable).
std::optional<MigrationMarker> read_migration_marker(const std::filesystem::path& app_data,
                                                     std::string_view classic_project_id);

// Writes `marker` as the whole marker file, creating the classic project's folder when needed.
// An id that is not one path segment is refused (invalid argument) and nothing is written.
std::expected<void, std::error_code> store_migration_marker(const std::filesystem::path& app_data,
                                                            std::string_view classic_project_id,
                                                            const MigrationMarker& marker);

// The migration's own marker: no failure member.
std::expected<void, std::error_code> write_migration_marker(
    const std::filesystem::path& app_data, std::string_view classic_project_id,
    std::string_view research_project_id, bool completed,
    const std::map<std::string, std::string>& renamed_files = {});

}  // namespace kestrin::classic_migration
