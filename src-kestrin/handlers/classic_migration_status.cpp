/*
 * Answers what state one project's migration is in by combining its marker file with the registry
 * entry the caller copied, then turns that answer into JSON for the reply. Neither function takes
 * a lock or changes anything.
 */
#include "handlers/classic_migration_status.hpp"

#include "classic_migration/utils.hpp"

namespace kestrin::handlers::classic_migration_state {

ClassicMigrationStatus classic_migration_status_of(
    const std::filesystem::path& app_data, std::string_view project_id,
    const std::optional<ClassicMigrationEntry>& entry) {
  using Kind = ClassicMigrationStatus::Kind;
  using EntryKind = ClassicMigrationEntry::Kind;
  // Filled from a Migrated entry alone. It stands in when the marker's second read no longer comes
  // back completed; with a Queued, Running or Failed entry, or none, the id is then reported as
  // unknown.
  std::optional<std::string> fallback_id;
  if (entry && entry->kind == EntryKind::Migrated) fallback_id = entry->research_project_id;

  if (auto marker = kestrin::classic_migration::read_migration_marker(app_data, project_id);
      marker && marker->completed) {
    // Read again: the migration may have rewritten it in between.
    auto again = kestrin::classic_migration::read_migration_marker(app_data, project_id);
    if (again && again->completed) return {Kind::Migrated, again->research_project_id, {}};
    return {Kind::Migrated, fallback_id, {}};
  }
  // Reached when the first read gave no completed marker, so a Migrated entry is reported from
  // memory here, and a Failed one with the registry's message rather than the marker's.
  if (entry) {
    switch (entry->kind) {
      case EntryKind::Queued:
        return {Kind::Queued, std::nullopt, {}};
      case EntryKind::Running:
        return {Kind::Running, std::nullopt, {}};
      case EntryKind::Migrated:
        return {Kind::Migrated, entry->research_project_id, {}};
      case EntryKind::Failed:
        return {Kind::Failed, std::nullopt, entry->error};
    }
  }
  auto marker = kestrin::classic_migration::read_migration_marker(app_data, project_id);
  // A marker that is neither completed nor carries a failure text counts as not started.
  if (marker && !marker->completed && marker->failure) {
    return {Kind::Failed, std::nullopt, *marker->failure};
  }
  return {Kind::NotStarted, std::nullopt, {}};
}

nlohmann::ordered_json write_classic_migration_status(const ClassicMigrationStatus& status) {
  using Kind = ClassicMigrationStatus::Kind;
  nlohmann::ordered_json j;
  switch (status.kind) {
    case Kind::NotStarted:
      j["status"] = "not_started";
      break;
    case Kind::Queued:
      j["status"] = "queued";
      break;
    case Kind::Running:
      j["status"] = "running";
      break;
    case Kind::Migrated:
      j["status"] = "migrated";
      // The key is written even when the id is unknown, as null, so a reader can rely on finding
      // it under "migrated".
      j["research_project_id"] = status.research_project_id
                                     ? nlohmann::ordered_json(*status.research_project_id)
                                     : nlohmann::ordered_json(nullptr);
      break;
    case Kind::Failed:
      j["status"] = "failed";
      j["error"] = status.error;
      break;
  }
  return j;
}

}  // namespace kestrin::handlers::classic_migration_state
