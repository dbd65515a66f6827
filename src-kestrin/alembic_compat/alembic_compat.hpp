// Compatibility pass for databases left by the earlier backend (marked by a table
// `alembic_version`): brings old table layouts into the shape the embedded migrations and the
// queries expect. Every step checks before it changes and is safe to repeat; a table that is
// rebuilt (the settings, a project's deployments) is rebuilt in one transaction, so that a failure
// or a crash leaves it as it was, while the other steps run without a surrounding one. Table and
// column names formatted into SQL here are fixed names of this module, asserted to be plain
// identifiers; values are bound.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>

#include "db/error.hpp"
#include "db/sqlite.hpp"

namespace kestrin::alembic_compat {

// True for [A-Za-z_][A-Za-z0-9_]*.
bool is_plain_identifier(std::string_view name);

db::DbResult<bool> table_exists(db::Connection& conn, std::string_view table);
db::DbResult<bool> table_has_column(db::Connection& conn, std::string_view table,
                                    std::string_view column);
// True when the column was added, false when it was already there.
db::DbResult<bool> add_column_if_missing(db::Connection& conn, std::string_view table,
                                         std::string_view column, std::string_view definition);

db::DbResult<void> convert_key_value_settings(db::Connection& conn);
db::DbResult<void> rebuild_hybrid_settings(db::Connection& conn);

db::DbResult<void> run_global_compat_pass(db::Connection& conn);
// The columns that the global pass may add to the tables of a database of the earlier backend,
// by table.
std::map<std::string, std::set<std::string>, std::less<>> global_columns_added();
db::DbResult<void> run_project_compat_pass(db::Connection& conn, std::string_view project_id);

}  // namespace kestrin::alembic_compat
