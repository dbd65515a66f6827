#include "db/paths.hpp"

#include <fmt/format.h>

#include <system_error>

#include "common/app_data.hpp"
#include "common/path_safety.hpp"
#include "db/sqlite.hpp"
#include "platform/file.hpp"

namespace kestrin::db {
namespace {

DbResult<std::filesystem::path> databases_dir() {
  // app_data_path() copies the value under its lock; nothing here holds the lock.
  std::string base = app_data_path();
  if (base.empty()) return std::unexpected(DbError::path("APP_DATA_PATH not initialized"));
  return std::filesystem::path(base) / "databases";
}

}  // namespace

DbResult<std::filesystem::path> global_db_path() {
  auto dir = databases_dir();
  if (!dir) return std::unexpected(dir.error());
  return *dir / "vexora_studio.db";
}

DbResult<std::filesystem::path> projects_dir() {
  auto dir = databases_dir();
  if (!dir) return std::unexpected(dir.error());
  return *dir / "projects";
}

DbResult<std::filesystem::path> project_db_path(std::string_view project_id) {
  if (!is_single_path_segment(project_id)) {
    return std::unexpected(
        DbError::path(fmt::format("Invalid project id for a database path: {:?}", project_id)));
  }
  auto dir = projects_dir();
  if (!dir) return std::unexpected(dir.error());
  return *dir / std::string(project_id) / "project.db";
}

DbResult<void> create_parent_dir(const std::filesystem::path& file) {
  std::filesystem::path parent = file.parent_path();
  if (parent.empty()) return {};
  if (auto r = platform::create_private_dirs(parent); !r) {
    return std::unexpected(
        DbError::path(fmt::format("Failed to create directory: {}", r.error().message())));
  }
  return {};
}

DbResult<void> prepare_database_file(const std::filesystem::path& file) {
  if (auto r = create_parent_dir(file); !r) return r;
  auto fd = platform::open_file(file, {.access = platform::Access::ReadWrite,
                                       .creation = platform::Creation::CreateIfMissing,
                                       .mode = 0600,
                                       .exact_mode = true});
  if (!fd) {
    // An existing file that cannot be opened for writing was not to be created: say what
    // refuses the writes.
    std::error_code ec;
    if (std::filesystem::exists(file, ec)) {
      if (auto w = platform::check_writable(file); !w) {
        return std::unexpected(DbError::path(fmt::format(
            "The database file {} is read-only: {}", file.string(), w.error().message())));
      }
      return std::unexpected(DbError::path(
          fmt::format("Failed to open database file {}: {}", file.string(), fd.error().message())));
    }
    if (auto w = platform::check_writable(file.parent_path()); !w) {
      return std::unexpected(DbError::path(
          fmt::format("Failed to create database file: the folder {} is read-only: {}",
                      file.parent_path().string(), w.error().message())));
    }
    return std::unexpected(
        DbError::path(fmt::format("Failed to create database file: {}", fd.error().message())));
  }
  return {};
}

std::string db_uri(const std::filesystem::path& file) { return file_uri(file.string()); }

}  // namespace kestrin::db
