// GLOBAL_MIGRATIONS: the schema of the global database, 28 migrations. Together with the
// bookkeeping table they are the format of vexora_studio.db; released entries never change.
#pragma once

#include <span>

#include "migrations/runner.hpp"

namespace kestrin::migrations {

std::span<const EmbeddedMigration> global_migrations();

}  // namespace kestrin::migrations
