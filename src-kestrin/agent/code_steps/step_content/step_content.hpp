// Reading and rewriting the stored content of one research step after it was inserted: the two
// statements, and the read-modify-write that the code step pipeline (chart review, summary) and
// the notes persistence run on it. Each read-modify-write runs inside one IMMEDIATE transaction,
// so writers that change different keys of the same step at the same time (the pipeline and a
// notes task) never drop each other's key. Content is written back compact, keys in ascending
// byte order.
//
// Thread-safety: the functions use the caller's connection on the caller's thread.
#pragma once

#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "db/query.hpp"

namespace kestrin::agent::code_steps::step_content {

db::Query select_step_content_sql(std::string_view step_id);
db::Query update_step_content_sql(std::string_view content_json, std::string_view step_id);

// The step's content text; none when no step has the id or its content is NULL.
db::SqlResult<std::optional<std::string>> load_step_content_json(db::Connection& conn,
                                                                 std::string_view step_id);
// Replaces the content text as given (it is not looked into); the number of changed rows.
db::SqlResult<int64_t> update_step_content_json(db::Connection& conn, std::string_view content_json,
                                                std::string_view step_id);

enum class Modified {
  NotFound,  // no step, or its content is NULL
  NotJson,   // the stored text does not parse; left as it is
  Kept,      // the change asked for no write
  Written,
};

// A read-modify-write that failed, and in which half: the read (the transaction's start
// included) or the write (its commit included). Either way the content is as it was.
struct ModifyError {
  enum class Stage { Read, Write };
  Stage stage = Stage::Read;
  db::SqlError error;
  std::string display() const { return error.display(); }
};
using ModifyResult = std::expected<Modified, ModifyError>;

// Reads the content, hands the parsed value to `change` and writes it back when `change`
// returns true, all in one IMMEDIATE transaction (a savepoint inside a caller's transaction).
ModifyResult modify_step_content(db::Connection& conn, std::string_view step_id,
                                 const std::function<bool(nlohmann::json&)>& change);

// Sets `key` of the content to `value` when the content is a JSON object.
ModifyResult set_step_content_key(db::Connection& conn, std::string_view step_id,
                                  std::string_view key, nlohmann::json value);

}  // namespace kestrin::agent::code_steps::step_content
