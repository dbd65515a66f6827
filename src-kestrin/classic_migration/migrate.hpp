// The migration of one classic project into a research project: the plan from the classic
// project's row, files and database, then the research project with its seed session, the files
// as patched and versioned artifacts, the project's own environment, the smoke test of the app,
// the component previews, the context message, and the classic deployment and credentials
// carried over. The marker file "migrated" in the classic project's uploads folder records the
// run in progress and its completion; a run that finds its own earlier, unfinished attempt
// removes that attempt's research project first, unless the user has worked in it (it is then
// kept and the run migrates into a new project). A stop ends the run as Stopped with the marker
// still in progress. Classic data is only read.
//
// Log target kestrin::classic_migration::migrate (the smoke test and previews log under
// ::preview, the snapshot fix-up under ::patch): the lines are the migration's progress report.
//
// Blocks for the whole run. Thread-safety: one run per classic project at a time (the migration
// worker runs one at a time); runs of different projects share only the pools and services.
#pragma once

#include <cstdint>
#include <expected>
#include <stop_token>
#include <string>
#include <string_view>

#include "classic_migration/services.hpp"

namespace kestrin::classic_migration {

struct MigrationOutcome {
  std::string research_project_id;  // empty after a dry run
  uint64_t migrated_files = 0;
  uint64_t skipped_files = 0;
};

struct MigrateClassicError {
  // Stopped: the run was cut short by a stop (the backend shutting down); its in-progress marker
  // stays as it is, so that the next start migrates the project again.
  enum class Kind { AlreadyMigrated, NotFound, Stopped, Other };
  Kind kind = Kind::Other;
  std::string message;  // Other: the whole message
  // "classic project already migrated", "classic project not found", the stop's sentence, or the
  // message.
  std::string display() const;
};

std::expected<MigrationOutcome, MigrateClassicError> migrate_classic(
    const MigrationServices& services, std::string_view classic_project_id, bool dry_run,
    std::stop_token stop = {});

}  // namespace kestrin::classic_migration
