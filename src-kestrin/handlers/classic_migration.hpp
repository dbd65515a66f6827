// The classic-migration routes: POST /api/classic-projects/migrate queues the requested classic
// projects (those whose marker says completed answer "already_migrated" and are not queued),
// GET /api/classic-projects/migrate/status gives every classic project's status, and
// GET /api/classic-projects/{project_id}/migrate/status one project's, from the registry and the
// project's marker. Markers are read outside the registry's lock.
//
// Thread-safety: plain functions; safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "handlers/request.hpp"
#include "handlers/server_state.hpp"

namespace kestrin::handlers::classic_migration {

struct MigrateClassicProjectsRequest {
  static constexpr std::string_view body_name = "struct MigrateClassicProjectsRequest";
  std::vector<std::string> project_ids;
  void read(RecordFields& f);
};

Response migrate_classic_projects(Request& request, const ServerStatePtr& state);
Response list_classic_migration_statuses(Request& request, const ServerStatePtr& state);
Response get_classic_migration_status(Request& request, const ServerStatePtr& state);

}  // namespace kestrin::handlers::classic_migration
