// The columns that a table's CREATE TABLE text declares, read from the text itself: a damaged
// file's schema rows are never run as SQL, since a row may hold any statement (a CREATE TABLE ...
// AS SELECT that computes without end). The reading is bounded by the text's length, and knows
// only what the salvage needs: each column's name, declared type, NOT NULL and primary key, and
// whether the table has a rowid. A text it does not read whole is refused, never guessed at.
//
// Thread-safety: the function holds no state.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::db::recovery {

struct DeclaredColumn {
  std::string name;
  std::string type;  // as declared, its words joined by one space; empty: none
  bool not_null = false;
  bool primary_key = false;  // the column alone or with others
};

struct DeclaredTable {
  std::string name;
  std::vector<DeclaredColumn> columns;
  bool without_rowid = false;
  // A column that is computed from others (GENERATED ALWAYS AS): its values are not all held.
  bool has_generated = false;
};

// Longer texts are refused: the program's own are a few kilobytes at most.
inline constexpr size_t kMaxTableText = 1u << 20;

// The table that `sql` declares; none for a text that is not one CREATE TABLE with a list of
// columns (a CREATE TABLE ... AS SELECT, a virtual table, anything else), or that does not read.
std::optional<DeclaredTable> parse_create_table(std::string_view sql);

}  // namespace kestrin::db::recovery
