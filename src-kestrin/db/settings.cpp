/*
 * Reads, inserts and updates the `settings` row through bound SQL statements, turning column
 * values into a SettingsRow and back. The first-run path ties the pieces together:
 * get_or_create_settings queries for a row, and only if none comes does it open a transaction,
 * query again and insert a default. Reads take whichever row SQLite yields first, while the row
 * updates by id need the id of a row read or created before. Errors from the SQL layer are passed
 * up as they came.
 */
#include "db/settings.hpp"

#include "common/uuid.hpp"
#include "db/query.hpp"
#include "db/table_names.hpp"

namespace kestrin::db {
namespace {

// SQLite has no boolean storage type, so a flag is bound as the integer 1 or 0.
Value flag(bool b) { return int64_t{b ? 1 : 0}; }

SqlResult<SettingsRow> read_settings_row(const Statement& st) {
  SettingsRow row;
  // Read as an integer first, so that NULL stays an absent optional while 0 becomes false and any
  // other number true.
  std::optional<int64_t> privacy;
  KESTRIN_DB_READ(row.id, st.text_col("id"));
  KESTRIN_DB_READ(row.fx_client_url, st.opt_text_col("fx_client_url"));
  KESTRIN_DB_READ(row.custom_ai_provider_url, st.opt_text_col("custom_ai_provider_url"));
  KESTRIN_DB_READ(privacy, st.opt_int64_col("privacy_mode_enabled"));
  KESTRIN_DB_READ(row.user_context, st.opt_text_col("user_context"));
  KESTRIN_DB_READ(row.sample_session_seeded, st.bool_col("sample_session_seeded"));
  if (privacy) row.privacy_mode_enabled = *privacy != 0;
  return row;
}

}  // namespace

SqlResult<std::optional<SettingsRow>> query_settings_row(Connection& conn) {
  // Built once, on the first call. The list must keep every column that read_settings_row asks for
  // by name.
  static const std::string sql =
      "SELECT " +
      qualified_list(tables::kSettings,
                     {"id", "fx_client_url", "custom_ai_provider_url", "privacy_mode_enabled",
                      "user_context", "sample_session_seeded"}) +
      " FROM `settings` LIMIT ?";
  auto st = prepare(conn, Query{sql, {int64_t{1}}});
  if (!st) return std::unexpected(st.error());
  return fetch_optional<SettingsRow>(*st, read_settings_row);
}

SqlResult<int64_t> execute_settings_insert(Connection& conn, const SettingsRow& row) {
  InsertValues v;
  v.add("id", row.id)
      .add_opt("fx_client_url", row.fx_client_url)
      .add_opt("custom_ai_provider_url", row.custom_ai_provider_url);
  if (row.privacy_mode_enabled) v.add("privacy_mode_enabled", flag(*row.privacy_mode_enabled));
  v.add_opt("user_context", row.user_context)
      .add("sample_session_seeded", flag(row.sample_session_seeded));
  return execute(conn, insert_query(InsertMode::Plain, tables::kSettings, std::move(v)));
}

SqlResult<int64_t> update_settings_row(Connection& conn, const SettingsRow& row) {
  Query q{"UPDATE `settings` SET ", {}};
  // Each piece ends in a comma, which is sound only because the `sample_session_seeded` assignment
  // always follows. The text and its bind are added together to keep placeholders and values in
  // step: with only `user_context` present, the binds are the context, the flag and the id, for
  // three placeholders.
  auto set = [&q](std::string_view column, Value v) {
    q.sql += quote_ident(column) + " = ?, ";
    q.binds.push_back(std::move(v));
  };
  if (row.fx_client_url) set("fx_client_url", *row.fx_client_url);
  if (row.custom_ai_provider_url) set("custom_ai_provider_url", *row.custom_ai_provider_url);
  if (row.privacy_mode_enabled) set("privacy_mode_enabled", flag(*row.privacy_mode_enabled));
  if (row.user_context) set("user_context", *row.user_context);
  q.sql += "`sample_session_seeded` = ? WHERE (`settings`.`id` = ?)";
  q.binds.push_back(flag(row.sample_session_seeded));
  q.binds.push_back(row.id);
  return execute(conn, q);
}

SqlResult<int64_t> update_settings_addresses(Connection& conn, const std::string& id,
                                             const std::string& fx_client_url,
                                             const std::string& custom_ai_provider_url) {
  // Unlike update_settings_row, this has no way to skip a column: an empty string replaces the
  // stored address.
  return execute(conn,
                 Query{"UPDATE `settings` SET `fx_client_url` = ?, `custom_ai_provider_url` = ? "
                       "WHERE (`settings`.`id` = ?)",
                       {fx_client_url, custom_ai_provider_url, id}});
}

SqlResult<bool> query_sample_session_seeded(Connection& conn) {
  auto st = prepare(conn, Query{"SELECT " + qualified(tables::kSettings, "sample_session_seeded") +
                                    " FROM `settings` LIMIT ?",
                                {int64_t{1}}});
  if (!st) return std::unexpected(st.error());
  return fetch_one<bool>(
      *st, [](const Statement& row) { return row.bool_col("sample_session_seeded"); });
}

SqlResult<int64_t> update_sample_session_seeded(Connection& conn, bool seeded) {
  // Without a WHERE clause the flag reads back the same whichever row a later unordered scan
  // yields first.
  return execute(conn, Query{"UPDATE `settings` SET `sample_session_seeded` = ?", {flag(seeded)}});
}

SqlResult<SettingsRead> get_or_create_settings(Connection& conn) {
  // The row almost always exists: read it without taking the write lock, and only an empty
  // table pays for the transaction, in which the read is repeated before the insert.
  auto found = query_settings_row(conn);
  if (!found) return std::unexpected(found.error());
  if (*found) return SettingsRead{std::move(**found), false};
  auto tx = Transaction::begin(conn);
  if (!tx) return std::unexpected(tx.error());
  // Another connection may have inserted a row between the first read and the start of the
  // transaction; inserting without this second look could leave two rows.
  found = query_settings_row(conn);
  if (!found) return std::unexpected(found.error());
  // Nothing has been written on this path, so there is nothing to commit.
  if (*found) return SettingsRead{std::move(**found), false};
  SettingsRow row;
  row.id = new_uuid_v4();
  if (auto r = execute_settings_insert(conn, row); !r) return std::unexpected(r.error());
  if (auto c = tx->commit(); !c) return std::unexpected(c.error());
  return SettingsRead{std::move(row), true};
}

}  // namespace kestrin::db
