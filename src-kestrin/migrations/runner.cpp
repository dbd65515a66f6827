#include "migrations/runner.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "alembic_compat/alembic_compat.hpp"
#include "common/text.hpp"
#include "db/raw_rows.hpp"

namespace kestrin::migrations {
namespace {

// Splits a batch into complete statements. SQLite's own completeness test decides where a
// statement ends, so semicolons inside strings, identifiers or comments never split.
std::vector<std::string> split_statements(std::string_view batch) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i < batch.size(); ++i) {
    if (batch[i] != ';') continue;
    std::string candidate(batch.substr(start, i + 1 - start));
    if (sqlite3_complete(candidate.c_str()) != 0) {
      out.push_back(std::move(candidate));
      start = i + 1;
    }
  }
  std::string rest(batch.substr(start));
  if (rest.find_first_not_of(" \t\r\n") != std::string::npos) out.push_back(std::move(rest));
  return out;
}

// Skips blanks and comments at `pos`.
void skip_space(std::string_view s, size_t& pos) {
  while (pos < s.size()) {
    if (std::isspace(static_cast<unsigned char>(s[pos])) != 0) {
      ++pos;
    } else if (s.substr(pos, 2) == "--") {
      size_t nl = s.find('\n', pos);
      pos = nl == std::string_view::npos ? s.size() : nl + 1;
    } else if (s.substr(pos, 2) == "/*") {
      size_t end = s.find("*/", pos + 2);
      pos = end == std::string_view::npos ? s.size() : end + 2;
    } else {
      break;
    }
  }
}

// The next word or quoted name, unquoted; empty at the end.
std::string next_token(std::string_view s, size_t& pos) {
  skip_space(s, pos);
  if (pos >= s.size()) return {};
  char q = s[pos];
  if (q == '"' || q == '`' || q == '[') {
    char close = q == '[' ? ']' : q;
    size_t end = s.find(close, pos + 1);
    if (end == std::string_view::npos) end = s.size();
    std::string name(s.substr(pos + 1, end - pos - 1));
    pos = std::min(end + 1, s.size());
    return name;
  }
  size_t begin = pos;
  while (pos < s.size() &&
         (std::isalnum(static_cast<unsigned char>(s[pos])) != 0 || s[pos] == '_')) {
    ++pos;
  }
  if (pos == begin) ++pos;
  return std::string(s.substr(begin, pos - begin));
}

struct AddColumn {
  std::string table;
  std::string column;
};

// Recognises "ALTER TABLE t ADD [COLUMN] c ...".
std::optional<AddColumn> parse_add_column(std::string_view stmt) {
  size_t pos = 0;
  if (!ascii_iequals(next_token(stmt, pos), "ALTER")) return std::nullopt;
  if (!ascii_iequals(next_token(stmt, pos), "TABLE")) return std::nullopt;
  std::string table = next_token(stmt, pos);
  if (!ascii_iequals(next_token(stmt, pos), "ADD")) return std::nullopt;
  std::string column = next_token(stmt, pos);
  if (ascii_iequals(column, "COLUMN")) column = next_token(stmt, pos);
  if (table.empty() || column.empty()) return std::nullopt;
  return AddColumn{table, column};
}

// SQLite matches column names without regard to ASCII case, so "duplicate column name" follows
// that rule too.
bool has_column_any_case(db::Connection& conn, const AddColumn& add) {
  auto names =
      db::load_name_rows(conn, fmt::format("SELECT name FROM pragma_table_info('{}')", add.table));
  if (!names) return false;
  return std::any_of(names->begin(), names->end(),
                     [&](const std::string& n) { return ascii_iequals(n, add.column); });
}

db::SqlResult<void> run_batch(db::Connection& conn, std::string_view batch) {
  for (const std::string& stmt : split_statements(batch)) {
    if (auto add = parse_add_column(stmt); add && alembic_compat::is_plain_identifier(add->table)) {
      // Databases of the earlier backend may already carry the column; adding it again would fail
      // with "duplicate column name" on every start.
      if (has_column_any_case(conn, *add)) continue;
    }
    if (auto r = conn.exec(stmt); !r) return r;
  }
  return {};
}

db::SqlResult<bool> is_recorded(db::Connection& conn, const std::string& version) {
  auto st = conn.prepare(fmt::format("SELECT 1 FROM {} WHERE version = ?", kBookkeepingTable));
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind(1, version); !b) return std::unexpected(b.error());
  return st->step();
}

}  // namespace

std::map<std::string, std::set<std::string>, std::less<>> columns_added_by(
    std::span<const EmbeddedMigration> migrations) {
  std::map<std::string, std::set<std::string>, std::less<>> out;
  for (const EmbeddedMigration& m : migrations) {
    for (const std::string& stmt : split_statements(m.up_sql)) {
      if (auto add = parse_add_column(stmt)) out[add->table].insert(add->column);
    }
  }
  return out;
}

std::string migration_version(std::string_view identifier) {
  std::string_view head = identifier.substr(0, identifier.find('_'));
  std::string out;
  for (char c : head) {
    if (c != '-') out += c;
  }
  return out;
}

std::expected<std::vector<std::string>, MigrationRunError> run_embedded_migrations(
    db::Connection& conn, std::span<const EmbeddedMigration> migrations) {
  auto fail = [](const db::SqlError& e) { return std::unexpected(MigrationRunError{e.display()}); };

  if (auto r = conn.exec(
          fmt::format("CREATE TABLE IF NOT EXISTS {} (version VARCHAR(50) PRIMARY KEY NOT NULL, "
                      "run_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP);",
                      kBookkeepingTable));
      !r) {
    return fail(r.error());
  }

  std::set<std::string> recorded;
  {
    auto st = conn.prepare(
        fmt::format("SELECT version FROM {} ORDER BY version DESC", kBookkeepingTable));
    if (!st) return fail(st.error());
    while (true) {
      auto more = st->step();
      if (!more) return fail(more.error());
      if (!*more) break;
      recorded.insert(st->get_text(0));
    }
  }

  std::vector<std::pair<std::string, const EmbeddedMigration*>> pending;
  for (const auto& m : migrations) {
    std::string v = migration_version(m.identifier);
    if (!recorded.contains(v)) pending.emplace_back(std::move(v), &m);
  }
  std::sort(pending.begin(), pending.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });

  const std::string record_sql =
      fmt::format("INSERT INTO {} (version) VALUES (?)", kBookkeepingTable);
  std::vector<std::string> applied;
  for (const auto& [version, m] : pending) {
    std::optional<db::Transaction> tx;
    if (m->run_in_transaction) {
      auto t = db::Transaction::begin(conn);
      if (!t) return fail(t.error());
      tx.emplace(std::move(*t));
    }
    // Another connection (a project activated during the start-up walk) may have applied it since
    // the versions were read; with the write lock held, the answer is final.
    auto done = is_recorded(conn, version);
    if (!done) return fail(done.error());
    if (*done) {
      if (tx) (void)tx->rollback();
      continue;
    }
    if (auto r = run_batch(conn, m->up_sql); !r) {
      if (tx) (void)tx->rollback();
      return std::unexpected(MigrationRunError{
          fmt::format("Failed to run {} with: {}", m->identifier, r.error().display())});
    }
    if (auto r = conn.execute(record_sql, {version}); !r) {
      if (tx) (void)tx->rollback();
      return fail(r.error());
    }
    if (tx) {
      if (auto r = tx->commit(); !r) return fail(r.error());
    }
    applied.push_back(version);
  }
  return applied;
}

db::DbError global_migration_error(MigrationRunError error) {
  return db::DbError::migration(
      fmt::format("Failed to run global migrations: {}", error.display()));
}

db::DbError project_migration_error(std::string_view project_id, MigrationRunError error) {
  return db::DbError::migration(
      fmt::format("Failed to run project migrations for {}: {}", project_id, error.display()));
}

}  // namespace kestrin::migrations
