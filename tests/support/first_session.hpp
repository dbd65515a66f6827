// The status of the first session (by id) of a data folder's main database, read straight from
// the file, for tests that check what a start did to sessions it found.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "db/paths.hpp"
#include "db/sqlite.hpp"

namespace kestrin::test {

// Writes `set` to the first session first when given. Answers "no database", "not written" or
// "no session" where it cannot.
inline std::string first_session_status(const std::filesystem::path& app_data,
                                        const std::optional<std::string>& set = std::nullopt) {
  auto conn = db::Connection::open(db::db_uri(app_data / "databases" / "vexora_studio.db"));
  if (!conn) return "no database";
  const std::string first = "(SELECT id FROM research_sessions ORDER BY id LIMIT 1)";
  if (set && !conn->exec("UPDATE research_sessions SET status = '" + *set + "' WHERE id = " +
                         first)) {
    return "not written";
  }
  auto st = conn->prepare("SELECT status FROM research_sessions WHERE id = " + first);
  if (!st || !st->step().value_or(false)) return "no session";
  return st->get_text(0);
}

}  // namespace kestrin::test
