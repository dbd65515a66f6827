// The automatic migration at every start: every classic project whose marker neither says
// completed nor records a failure (no marker, or an attempt that was interrupted) is queued in
// the one migration registry, after those a request queued already; the migrations run in the
// background, one after another.
//
// Log target kestrin::handlers::classic_auto_migrate; every line begins "[classic_migration]".
// Thread-safety: safe from any thread.
#pragma once

#include <cstddef>
#include <filesystem>

#include "handlers/classic_migration_state.hpp"
#include "handlers/server_state.hpp"

namespace kestrin::handlers::classic_auto_migrate {

// The number of projects queued now; the listing's failure is logged and queues nothing.
size_t auto_migrate_classic_projects(const std::filesystem::path& app_data,
                                     const ServerStatePtr& state,
                                     classic_migration_state::ClassicMigrationState& registry,
                                     const classic_migration_state::ClassicMigrationRunner& runner);

}  // namespace kestrin::handlers::classic_auto_migrate
