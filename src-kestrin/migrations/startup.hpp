// Start-up preparation of the databases, each on a connection of its own (never a pool's):
// busy time-out, write-ahead logging, the compatibility pass for databases of the earlier
// backend, then the embedded migrations. The global run is fatal on failure; a project's failure
// fails only that project.
//
// The global database is checked before it is opened (db/damage.hpp). A damaged one, found by the
// check or by a statement of its migrations, is kept aside and a new, empty database is made in
// its place, so that the program runs; the sentence that tells the user goes to the log. A
// damaged file that cannot be set aside fails the run with that sentence.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "db/damage.hpp"
#include "db/error.hpp"

namespace kestrin::db {

// Prepares <app data>/databases/vexora_studio.db.
DbResult<void> run_global_migrations(const DatabaseCheckSettings& check = {});
// The same on an explicit database file (its folder is created).
DbResult<void> run_global_migrations(const std::filesystem::path& db_file,
                                     const DatabaseCheckSettings& check = {});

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
