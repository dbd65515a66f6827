// PROJECT_MIGRATIONS: the schema of a classic project's project.db, 5 migrations; released
// entries never change.
#pragma once

#include <span>

#include "migrations/runner.hpp"

namespace kestrin::migrations {

std::span<const EmbeddedMigration> project_migrations();

}  // namespace kestrin::migrations
