// The settings row of the global database as the LLM module needs it: the first-row read, the
// insert of a new row and the update of its two address columns. Values are always bound.
#pragma once

#include <optional>
#include <string>

#include "db/sqlite.hpp"

namespace kestrin::llm {

struct SettingsRow {
  std::string id;
  std::optional<std::string> fx_client_url;
  std::optional<std::string> custom_ai_provider_url;
  std::optional<bool> privacy_mode_enabled;
  std::optional<std::string> user_context;
  bool sample_session_seeded = false;
};

// The first row the table yields (no ordering), or none when it is empty.
db::SqlResult<std::optional<SettingsRow>> query_settings_row(db::Connection& conn);

// Inserts `id`, both addresses and `sample_session_seeded`; the other columns keep defaults.
db::SqlResult<void> insert_settings_addresses(db::Connection& conn, const std::string& id,
                                              const std::string& fx_client_url,
                                              const std::string& custom_ai_provider_url,
                                              bool sample_session_seeded);

// Writes both address columns of the row with `id`.
db::SqlResult<void> update_settings_addresses(db::Connection& conn, const std::string& id,
                                              const std::string& fx_client_url,
                                              const std::string& custom_ai_provider_url);

}  // namespace kestrin::llm
