// Start-up preparation of the databases, each on a connection of its own (never a pool's):
// busy time-out, write-ahead logging, the compatibility pass for databases of the earlier
// backend, then the embedded migrations. The global run is fatal on failure; a project's failure
// fails only that project.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "db/error.hpp"

namespace kestrin::db {

// Prepares <app data>/databases/vexora_studio.db.
DbResult<void> run_global_migrations();
// The same on an explicit database file (its folder is created).
DbResult<void> run_global_migrations(const std::filesystem::path& db_file);

// Prepares <app data>/databases/projects/<project_id>/project.db.
DbResult<void> run_project_migrations(std::string_view project_id);

struct ProjectMigrationReport {
  bool projects_dir_missing = false;
  size_t migrated = 0;
  size_t errors = 0;
};

// Migrates every project folder under <app data>/databases/projects, one after another; a
// failing project is logged and counted and never stops the others. Fails with
// MigrationError "{} project migrations failed" when any failed.
DbResult<void> migrate_all_project_databases(ProjectMigrationReport* report = nullptr);

}  // namespace kestrin::db
