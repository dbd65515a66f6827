// The embedded migration runner: applies a built-in list of schema migrations to one open
// connection, each missing one exactly once, in version order, each in its own transaction
// together with its bookkeeping row. Applied versions are recorded in `kestrin_schema_migrations`.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/error.hpp"
#include "db/sqlite.hpp"

namespace kestrin::migrations {

struct EmbeddedMigration {
  // "YYYY-MM-DD-HHMMSS-NNNN_description"
  std::string_view identifier;
  // One or more statements separated by semicolons; "--" comments allowed. An
  // "ALTER TABLE t ADD COLUMN c ..." statement is skipped when `t` already has `c`: databases of
  // the earlier backend may carry columns that a later migration adds.
  std::string_view up_sql;
  std::optional<std::string_view> down_sql;  // never run
  bool run_in_transaction = true;
};

// The bookkeeping table's name; it must never change between releases.
inline constexpr std::string_view kBookkeepingTable = "kestrin_schema_migrations";

struct MigrationRunError {
  std::string message;
  std::string display() const { return message; }
};

// The identifier's part before the first underscore without hyphens (18 digits).
std::string migration_version(std::string_view identifier);

// The columns that the "ALTER TABLE t ADD COLUMN c" statements of `migrations` add, by table.
std::map<std::string, std::set<std::string>, std::less<>> columns_added_by(
    std::span<const EmbeddedMigration> migrations);

// Applies the pending migrations; returns the versions applied, in order. A failing statement
// rolls its migration back and fails with "Failed to run {identifier} with: {message}"; the
// migrations before it stay applied. Logs nothing.
std::expected<std::vector<std::string>, MigrationRunError> run_embedded_migrations(
    db::Connection& conn, std::span<const EmbeddedMigration> migrations);

// MigrationError "Failed to run global migrations: {}".
db::DbError global_migration_error(MigrationRunError error);
// MigrationError "Failed to run project migrations for {}: {}".
db::DbError project_migration_error(std::string_view project_id, MigrationRunError error);

}  // namespace kestrin::migrations
