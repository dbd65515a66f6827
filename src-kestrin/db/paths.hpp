// Where the database files lie under the application data folder:
//   <app data>/databases/vexora_studio.db                 (global)
//   <app data>/databases/projects/<project id>/project.db (one per classic project)
// Both read the process-wide application data folder once, copying it before use.
#pragma once

#include <filesystem>
#include <string_view>

#include "db/error.hpp"

namespace kestrin::db {

DbResult<std::filesystem::path> global_db_path();
// The id must be one path segment; anything else is a PathError and forms no path.
DbResult<std::filesystem::path> project_db_path(std::string_view project_id);
// <app data>/databases/projects
DbResult<std::filesystem::path> projects_dir();

// Creates the parent folder of `file` and its missing ancestors, each new one private to this
// user (0700, whatever the umask); PathError "Failed to create directory: {}" on failure.
DbResult<void> create_parent_dir(const std::filesystem::path& file);

// create_parent_dir, then, when `file` is missing, creates it empty and private (0600, whatever
// the umask), so that SQLite opens it instead of creating it with the umask's mode; the journal
// files SQLite adds beside it (-wal, -shm) take the main file's mode. An existing file keeps its
// mode. PathError "Failed to create database file: {}" when the file cannot be made ("...: the
// folder {} is read-only: {reason}" when its folder takes no new entries), "The database file {}
// is read-only: {reason}" when it exists and takes no writes.
DbResult<void> prepare_database_file(const std::filesystem::path& file);

// The "file:" address of a database file, with '%', '?' and '#' percent-encoded.
std::string db_uri(const std::filesystem::path& file);

}  // namespace kestrin::db
