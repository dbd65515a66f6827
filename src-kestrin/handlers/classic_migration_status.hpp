// The migration status of one classic project as the user interface sees it, derived from the
// registry's entry for the project and from its marker file, which outlives the process: a
// completed marker always wins, the in-memory entry comes next, and after a restart a failure
// recorded in the marker is still reported.
//
// Thread-safety: plain functions; they read the marker, so callers release the registry's lock
// first.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "handlers/classic_migration_state.hpp"

namespace kestrin::handlers::classic_migration_state {

struct ClassicMigrationStatus {
  enum class Kind { NotStarted, Queued, Running, Migrated, Failed };
  Kind kind = Kind::NotStarted;
  // Migrated: the research project id, when known.
  std::optional<std::string> research_project_id;
  // Failed: the error message.
  std::string error;

  bool operator==(const ClassicMigrationStatus&) const = default;
};

// Reads the project's marker, so callers call it after releasing the registry's lock, with a
// copy of the project's entry. An id that is not one path segment reads no file.
ClassicMigrationStatus classic_migration_status_of(
    const std::filesystem::path& app_data, std::string_view project_id,
    const std::optional<ClassicMigrationEntry>& entry);

// {"status": "not_started" | "queued" | "running" | "migrated" | "failed"}, plus
// "research_project_id" (text or null) for migrated and "error" for failed.
nlohmann::ordered_json write_classic_migration_status(const ClassicMigrationStatus& status);

}  // namespace kestrin::handlers::classic_migration_state
