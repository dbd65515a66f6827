// The user's custom skills in the table custom_skills: the row, its select list, the statements
// the skill routes run (insert, update by key, delete by key, the list in creation order) and
// the plain select of every row that skill expansion reads. Keys are unique through the table's
// unique index alone: a second insert of a key fails with a unique violation
// (is_unique_violation), and keys compare byte for byte, so letter case matters. Names,
// descriptions and prompts are stored exactly as given.
//
// Thread-safety: plain values and functions of one connection, used by its one thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "db/query.hpp"

namespace kestrin::db {

struct CustomSkillRow {
  std::string id;
  std::string key;
  std::string description;
  std::string prompt;
  Timestamp created_at;
  Timestamp updated_at;

  bool operator==(const CustomSkillRow&) const = default;
};

// A new row: a fresh random id, created_at = updated_at = now.
CustomSkillRow new_custom_skill_row(std::string key, std::string description, std::string prompt);

// `custom_skills`.`id`, ..., `custom_skills`.`updated_at`, in CustomSkillRow order.
std::string custom_skills_select_sql();
// Every row, in no particular order.
Query select_all_custom_skills_sql();
// Every row, the oldest first (rows created in the same instant in the order of their insert).
Query select_custom_skills_by_creation_sql();

SqlResult<CustomSkillRow> read_custom_skill_row(const Statement& st);
// Runs a select whose list is custom_skills_select_sql(); every row in the order returned.
SqlResult<std::vector<CustomSkillRow>> load_custom_skill_rows(Connection& conn,
                                                              const Query& select);

// The inserted rows (1); a key already taken fails with a unique violation.
SqlResult<int64_t> insert_custom_skill(Connection& conn, const CustomSkillRow& row);
// Sets description, prompt and updated_at of the row with the key; the changed rows (0 or 1).
SqlResult<int64_t> update_custom_skill(Connection& conn, std::string_view key,
                                       std::string_view description, std::string_view prompt,
                                       const Timestamp& updated_at);
// The removed rows (0 or 1).
SqlResult<int64_t> delete_custom_skill(Connection& conn, std::string_view key);

}  // namespace kestrin::db
