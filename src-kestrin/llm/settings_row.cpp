#include "llm/settings_row.hpp"

#include "db/query.hpp"

namespace kestrin::llm {

db::SqlResult<std::optional<SettingsRow>> query_settings_row(db::Connection& conn) {
  auto st = conn.prepare(
      "SELECT `settings`.`id`, `settings`.`fx_client_url`, `settings`.`custom_ai_provider_url`, "
      "`settings`.`privacy_mode_enabled`, `settings`.`user_context`, "
      "`settings`.`sample_session_seeded` FROM `settings` LIMIT ?");
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind_all({int64_t{1}}); !b) return std::unexpected(b.error());
  auto has = st->step();
  if (!has) return std::unexpected(has.error());
  if (!*has) return std::optional<SettingsRow>();
  SettingsRow row;
  auto id = st->text_col("id");
  auto fx = st->opt_text_col("fx_client_url");
  auto ai = st->opt_text_col("custom_ai_provider_url");
  auto privacy = st->opt_int64_col("privacy_mode_enabled");
  auto ctx = st->opt_text_col("user_context");
  auto seeded = st->bool_col("sample_session_seeded");
  if (!id) return std::unexpected(id.error());
  if (!fx) return std::unexpected(fx.error());
  if (!ai) return std::unexpected(ai.error());
  if (!privacy) return std::unexpected(privacy.error());
  if (!ctx) return std::unexpected(ctx.error());
  if (!seeded) return std::unexpected(seeded.error());
  row.id = std::move(*id);
  row.fx_client_url = std::move(*fx);
  row.custom_ai_provider_url = std::move(*ai);
  if (*privacy) row.privacy_mode_enabled = **privacy != 0;
  row.user_context = std::move(*ctx);
  row.sample_session_seeded = *seeded;
  return std::optional<SettingsRow>(std::move(row));
}

db::SqlResult<void> insert_settings_addresses(db::Connection& conn, const std::string& id,
                                              const std::string& fx_client_url,
                                              const std::string& custom_ai_provider_url,
                                              bool sample_session_seeded) {
  auto r = db::execute(
      conn, db::Query{"INSERT INTO `settings` (`id`, `fx_client_url`, `custom_ai_provider_url`, "
                      "`sample_session_seeded`) VALUES (?, ?, ?, ?)",
                      {id, fx_client_url, custom_ai_provider_url,
                       int64_t{sample_session_seeded ? 1 : 0}}});
  if (!r) return std::unexpected(r.error());
  return {};
}

db::SqlResult<void> update_settings_addresses(db::Connection& conn, const std::string& id,
                                              const std::string& fx_client_url,
                                              const std::string& custom_ai_provider_url) {
  auto r = db::execute(
      conn, db::Query{"UPDATE `settings` SET `fx_client_url` = ?, `custom_ai_provider_url` = ? "
                      "WHERE (`settings`.`id` = ?)",
                      {fx_client_url, custom_ai_provider_url, id}});
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace kestrin::llm
