// Raw statements for schema work (migrations and compatibility passes only; query modules use
// db::execute with a Query): SQL run unchanged, without bound values or with one bound text
// value, and readers of single-column result rows (`name` texts, `cnt` counts).
//
// Thread-safety: as the connection passed in, one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"

namespace kestrin::db {

// Runs one statement without bound values; returns SQLite's change count. Logs nothing.
SqlResult<int64_t> execute_raw_sql(Connection& conn, std::string sql);

// Runs a raw query (optionally with one bound text value) and reads every row's text column
// `name`, in the order SQLite returns them.
SqlResult<std::vector<std::string>> load_name_rows(Connection& conn, std::string_view sql,
                                                   std::optional<std::string> bound = {});
// The same for a 32-bit integer column `cnt`.
SqlResult<std::vector<int32_t>> load_count_rows(Connection& conn, std::string_view sql,
                                                std::optional<std::string> bound = {});

}  // namespace kestrin::db
