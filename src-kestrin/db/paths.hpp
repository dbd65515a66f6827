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

// Creates the parent folder of `file` and its missing ancestors;
// PathError "Failed to create directory: {}" on failure.
DbResult<void> create_parent_dir(const std::filesystem::path& file);

// The "file:" address of a database file, with '%', '?' and '#' percent-encoded.
std::string db_uri(const std::filesystem::path& file);

}  // namespace kestrin::db
