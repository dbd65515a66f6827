// The settings row of the global database: the one row of `settings` that every reader means
// (the first row an unordered scan yields), its insert, its update and the creation of a default
// row when the table is empty. Every reader of the settings goes through here: the settings
// routes, the AI-provider routes, the LLM gateway call (its custom provider address), the
// agent's per-turn context and the deployments.
//
// Promises:
// - Values are always bound; optional values that are absent are left out of inserts (the
//   column default, NULL, applies) and out of updates (the stored value stays), so no write here
//   ever puts NULL over a stored value.
// - Creating the default row runs its read and insert in one IMMEDIATE transaction, so two
//   first reads at the same moment leave one row.
// - Database failures come back unchanged as the SQL layer's error; nothing here logs.
//
// Thread-safety: the functions use the connection they are given, one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "db/sqlite.hpp"

namespace kestrin::db {

struct SettingsRow {
  std::string id;
  std::optional<std::string> fx_client_url;
  std::optional<std::string> custom_ai_provider_url;
  std::optional<bool> privacy_mode_enabled;
  // A UserContextDto as compact JSON text (account/user_context.hpp reads it).
  std::optional<std::string> user_context;
  bool sample_session_seeded = false;

  bool operator==(const SettingsRow&) const = default;
};

// The first row the table yields (no ordering), or none when it is empty.
SqlResult<std::optional<SettingsRow>> query_settings_row(Connection& conn);

// Inserts `row`: `id`, then every present optional column in table order, and
// `sample_session_seeded`. Returns the number of rows inserted.
SqlResult<int64_t> execute_settings_insert(Connection& conn, const SettingsRow& row);

// Sets, in the row with `row.id`, every present optional column and `sample_session_seeded`.
// Returns the number of rows changed.
SqlResult<int64_t> update_settings_row(Connection& conn, const SettingsRow& row);

// Writes both address columns of the row with `id`.
SqlResult<int64_t> update_settings_addresses(Connection& conn, const std::string& id,
                                             const std::string& fx_client_url,
                                             const std::string& custom_ai_provider_url);

// The sample-session flag of the row a plain scan yields first; the not-found error
// (is_not_found) when the table has no row.
SqlResult<bool> query_sample_session_seeded(Connection& conn);
// Sets the sample-session flag of every settings row; the number of rows changed (0 for an empty
// table).
SqlResult<int64_t> update_sample_session_seeded(Connection& conn, bool seeded);

struct SettingsRead {
  SettingsRow row;
  // The table was empty and `row` is the default row inserted now.
  bool created = false;
};

// The first row; on an empty table a default row (new UUID v4 id, every optional column NULL,
// not seeded) is inserted and returned as built. When it has to insert, the read is repeated
// and the insert made in one IMMEDIATE transaction (a savepoint inside the caller's).
SqlResult<SettingsRead> get_or_create_settings(Connection& conn);

}  // namespace kestrin::db
