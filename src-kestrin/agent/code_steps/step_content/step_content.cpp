/*
 * Builds the SELECT and the UPDATE on `research_steps` and runs them, alone or as a
 * read-modify-write. modify_step_content begins a transaction, loads and parses the text, lets a
 * callback edit the value and stores the result; set_step_content_key is that path with a callback
 * that sets one member. Database failures come back as error values, while missing, unparsable or
 * unchanged content is an ordinary result.
 */
#include "agent/code_steps/step_content/step_content.hpp"

#include "json/json.hpp"

namespace kestrin::agent::code_steps::step_content {

db::Query select_step_content_sql(std::string_view step_id) {
  return {
      "SELECT `research_steps`.`content_json` FROM `research_steps` WHERE "
      "(`research_steps`.`id` = ?) LIMIT ?",
      {std::string(step_id), int64_t{1}}};
}

db::Query update_step_content_sql(std::string_view content_json, std::string_view step_id) {
  return {"UPDATE `research_steps` SET `content_json` = ? WHERE (`research_steps`.`id` = ?)",
          {std::string(content_json), std::string(step_id)}};
}

db::SqlResult<std::optional<std::string>> load_step_content_json(db::Connection& conn,
                                                                 std::string_view step_id) {
  auto st = db::prepare(conn, select_step_content_sql(step_id));
  if (!st) return std::unexpected(st.error());
  auto row = db::fetch_optional<std::optional<std::string>>(
      *st, [](const db::Statement& s) { return s.opt_text_col("content_json"); });
  if (!row) return std::unexpected(row.error());
  // The outer optional is empty when no row matched, the inner one when the column is NULL, so
  // both cases reach the caller as the same empty result.
  if (!*row) return std::optional<std::string>();
  return std::move(**row);
}

db::SqlResult<int64_t> update_step_content_json(db::Connection& conn, std::string_view content_json,
                                                std::string_view step_id) {
  return db::execute(conn, update_step_content_sql(content_json, step_id));
}

ModifyResult modify_step_content(db::Connection& conn, std::string_view step_id,
                                 const std::function<bool(nlohmann::json&)>& change) {
  auto failed = [](ModifyError::Stage stage, db::SqlError error) {
    return std::unexpected(ModifyError{stage, std::move(error)});
  };
  auto tx = db::Transaction::begin(conn);
  if (!tx) return failed(ModifyError::Stage::Read, tx.error());
  auto text = load_step_content_json(conn, step_id);
  if (!text) return failed(ModifyError::Stage::Read, text.error());
  if (!*text) return Modified::NotFound;
  json::ReadOptions options;
  // Lets repeated keys through, so stored text that has one can still be edited instead of ending
  // as NotJson.
  options.allow_duplicate_key = [](std::string_view, std::string_view) { return true; };
  auto value = json::parse_strict(**text, options);
  if (!value) return Modified::NotJson;
  // Edits that `change` made before it returned false are dropped with the parsed value.
  if (!change(*value)) return Modified::Kept;
  auto updated = update_step_content_json(conn, json::dump_sorted(*value), step_id);
  if (!updated) return failed(ModifyError::Stage::Write, updated.error());
  auto committed = tx->commit();
  if (!committed) return failed(ModifyError::Stage::Write, committed.error());
  return Modified::Written;
}

ModifyResult set_step_content_key(db::Connection& conn, std::string_view step_id,
                                  std::string_view key, nlohmann::json value) {
  return modify_step_content(conn, step_id, [&](nlohmann::json& content) {
    // An array or a scalar has no keys to set, so such content ends as Kept.
    if (!content.is_object()) return false;
    // Moving out of the captured value works because modify_step_content calls the change at most
    // once.
    content[std::string(key)] = std::move(value);
    return true;
  });
}

}  // namespace kestrin::agent::code_steps::step_content
