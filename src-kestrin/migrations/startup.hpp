// Start-up preparation of the databases, each on a connection of its own (never a pool's):
// busy time-out, write-ahead logging, the compatibility pass for databases of the earlier
// backend, then the embedded migrations. The global run is fatal on failure; a project's failure
// fails only that project.
//
// The global database is checked before it is opened (db/damage.hpp). A damaged one, found by the
// check or by a statement of its migrations, is kept aside, and a new database is made in its
// place into which what still reads of it is carried (db/salvage.hpp), so that the program runs
// with what it held; a kept copy whose salvage is still asked for (damage met while the program
// ran, a start cut short) is carried at the next start. The new database is made beside the
// file and renamed into place whole, so a cut salvage leaves no half-filled database behind. A
// database missing or empty while the data folder holds projects is damage too (an empty one's
// projects are listed again). The sentence that tells the user goes to the log and to the
// caller. A damaged file that cannot be set aside fails the run with that sentence, and so does a
// salvage whose new database cannot be written (a full disk): what it made goes, the kept copy
// keeps its mark, and the next start with room carries it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "db/error.hpp"
#include "db/recovery/damage.hpp"
#include "db/recovery/salvage.hpp"

namespace kestrin::db {

// What the start of the global database has to tell the user, besides the log.
struct GlobalDatabaseStart {
  // The sentence on damage met and what came back; none when the database was sound.
  std::optional<std::string> notice;
  std::optional<recovery::SalvageReport> salvage;
};

// Prepares <app data>/databases/vexora_studio.db.
// A check begun ahead (`ahead`) stands for the start's own check of the file while the file is the
// one it read.
DbResult<void> run_global_migrations(const recovery::DatabaseCheckSettings& check = {},
                                     GlobalDatabaseStart* start = nullptr,
                                     recovery::CheckAhead* ahead = nullptr);
// The same on an explicit database file (its folder is created).
DbResult<void> run_global_migrations(const std::filesystem::path& db_file,
                                     const recovery::DatabaseCheckSettings& check = {},
                                     GlobalDatabaseStart* start = nullptr,
                                     recovery::CheckAhead* ahead = nullptr);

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
