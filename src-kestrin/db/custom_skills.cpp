#include "db/custom_skills.hpp"

#include "common/uuid.hpp"
#include "db/table_names.hpp"

namespace kestrin::db {
namespace {

std::string key_is() { return "(" + qualified(tables::kCustomSkills, "key") + " = ?)"; }

}  // namespace

CustomSkillRow new_custom_skill_row(std::string key, std::string description, std::string prompt) {
  Timestamp now = Timestamp::now();
  return CustomSkillRow{
      new_uuid_v4(), std::move(key), std::move(description), std::move(prompt), now, now};
}

std::string custom_skills_select_sql() {
  return qualified_list(tables::kCustomSkills,
                        {"id", "key", "description", "prompt", "created_at", "updated_at"});
}

Query select_all_custom_skills_sql() {
  return Query{
      "SELECT " + custom_skills_select_sql() + " FROM " + quote_ident(tables::kCustomSkills), {}};
}

Query select_custom_skills_by_creation_sql() {
  Query q = select_all_custom_skills_sql();
  q.sql += " ORDER BY " + qualified(tables::kCustomSkills, "created_at") + " ASC, " +
           qualified(tables::kCustomSkills, "rowid") + " ASC";
  return q;
}

SqlResult<CustomSkillRow> read_custom_skill_row(const Statement& st) {
  CustomSkillRow row;
  KESTRIN_DB_READ(row.id, st.text_col("id"));
  KESTRIN_DB_READ(row.key, st.text_col("key"));
  KESTRIN_DB_READ(row.description, st.text_col("description"));
  KESTRIN_DB_READ(row.prompt, st.text_col("prompt"));
  KESTRIN_DB_READ(row.created_at, timestamp_col(st, "created_at"));
  KESTRIN_DB_READ(row.updated_at, timestamp_col(st, "updated_at"));
  return row;
}

SqlResult<std::vector<CustomSkillRow>> load_custom_skill_rows(Connection& conn,
                                                              const Query& select) {
  auto st = prepare(conn, select);
  if (!st) return std::unexpected(st.error());
  return collect_rows<CustomSkillRow>(*st, read_custom_skill_row);
}

SqlResult<int64_t> insert_custom_skill(Connection& conn, const CustomSkillRow& row) {
  InsertValues v;
  v.add("id", row.id)
      .add("key", row.key)
      .add("description", row.description)
      .add("prompt", row.prompt)
      .add("created_at", timestamp_value(row.created_at));
  write_updated_at_column(v, row.updated_at);
  return execute(conn, insert_query(InsertMode::Plain, tables::kCustomSkills, std::move(v)));
}

SqlResult<int64_t> update_custom_skill(Connection& conn, std::string_view key,
                                       std::string_view description, std::string_view prompt,
                                       const Timestamp& updated_at) {
  return execute(conn, Query{"UPDATE " + quote_ident(tables::kCustomSkills) + " SET " +
                                 quote_ident("description") + " = ?, " + quote_ident("prompt") +
                                 " = ?, " + quote_ident("updated_at") + " = ? WHERE " + key_is(),
                             {std::string(description), std::string(prompt),
                              timestamp_value(updated_at), std::string(key)}});
}

SqlResult<int64_t> delete_custom_skill(Connection& conn, std::string_view key) {
  return execute(conn,
                 Query{"DELETE FROM " + quote_ident(tables::kCustomSkills) + " WHERE " + key_is(),
                       {std::string(key)}});
}

}  // namespace kestrin::db
