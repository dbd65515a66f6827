// Damage swept over a library's pages, as a failing disk leaves it: for each table one leaf, one
// page between the root and the leaves, the root and the page of the schema that names it, each
// overwritten with random bytes, zeroed, or replaced by a page of another table; then random pages,
// one, three and ten at a time. Every case goes through the start as it runs on a damaged file,
// and must end with: every row that SQLite's own recovery (its shell's .recover) still finds on
// the damaged file's pages carried, unless the sentence counts it as left out; no row that was not
// a row of its table in the file; and the sentence's counts those of the new database.
//
// A few cases of each kind run by default (each place of the sessions, steps and settings, one of
// every other table, two seeds of random pages); KESTRIN_DAMAGE_SWEEP=full runs them all, and
// KESTRIN_DAMAGE_SWEEP_CASE those whose name holds its text. The reference
// shell is built by scripts/install-sqlite-shell.sh; without it the sweep is skipped, in CI it
// fails.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/logging.hpp"
#include "db/recovery/damage.hpp"
#include "migrations/startup.hpp"
#include "migrations/support.hpp"
#include "support/damaged_db.hpp"
#include "support/library_fill.hpp"
#include "support/temp_dir.hpp"

namespace kestrin {
namespace {

namespace fs = std::filesystem;

std::optional<fs::path> reference_shell() {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fs::path(KESTRIN_SOURCE_DIR) / ".tools", ec)) {
    const fs::path shell = e.path() / "bin" / "sqlite3";
    if (e.path().filename().string().starts_with("sqlite-") && fs::exists(shell)) return shell;
  }
  return std::nullopt;
}

// A row as one text: its rowid and each value with its kind.
std::string row_key(const std::vector<db::Value>& values) {
  std::string out;
  for (const auto& v : values) {
    out += std::to_string(v.index()) + ":";
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, db::Null>) {
          } else if constexpr (std::is_same_v<T, std::string>) {
            out += x;
          } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
            out.append(x.begin(), x.end());
          } else {
            out += fmt::format("{}", x);
          }
        },
        v);
    out += '\x1f';
  }
  return out;
}

// Every row of `table` by rowid, the rowid first among its values.
std::map<int64_t, std::vector<db::Value>> table_rows(db::Connection& conn,
                                                     const std::string& table) {
  std::map<int64_t, std::vector<db::Value>> out;
  auto st = conn.prepare(fmt::format("SELECT rowid, * FROM \"{}\"", table));
  if (!st) return out;
  while (st->step().value_or(false)) {
    std::vector<db::Value> values;
    for (int i = 0; i < st->column_count(); ++i) values.push_back(st->get_value(i));
    out[st->get_int64(0)] = std::move(values);
  }
  return out;
}

std::vector<std::string> table_names(db::Connection& conn) {
  return test::rows(conn,
                    "SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE "
                    "'sqlite_%' ORDER BY name");
}

// The sound library, and where each table's pages lie.
struct Library {
  test::TempDir dir{"sweep"};
  fs::path file;
  std::string bytes;
  int64_t page_size = 0;
  struct Pages {
    int64_t root = 0;
    std::vector<int64_t> leaves, interiors;  // interiors: below the root
    std::set<int64_t> overflow;              // pages holding the rest of a long row
    int64_t schema_page = 0;                 // the schema's leaf that holds its CREATE statement
  };
  std::map<std::string, Pages> tables;
  std::map<std::string, std::map<int64_t, std::vector<db::Value>>> rows;
  std::map<std::string, std::unordered_set<std::string>> keys;  // of `rows`

  Library() {
    file = dir / "sound" / "databases" / "vexora_studio.db";
    if (!db::run_global_migrations(file)) throw std::runtime_error("migrations");
    test::fill_library(file);
    auto conn = test::open_db(file);
    page_size = std::stoll(test::one(conn, "PRAGMA page_size"));
    bytes = test::file_bytes(file);
    for (const auto& name : table_names(conn)) {
      Pages& p = tables[name];
      auto st = conn.prepare("SELECT pageno, pagetype, path FROM dbstat WHERE name = ?");
      if (!st || !st->bind_all({name})) throw std::runtime_error("dbstat");
      while (st->step().value_or(false)) {
        const int64_t page = st->get_int64(0);
        const std::string type = st->get_text(1), path = st->get_text(2);
        if (path == "/") p.root = page;
        if (type == "leaf") p.leaves.push_back(page);
        if (type == "internal" && path != "/") p.interiors.push_back(page);
        if (type == "overflow") p.overflow.insert(page);
      }
      const std::string create = "CREATE TABLE " + name + " (";
      for (int64_t base = 0; base + page_size <= static_cast<int64_t>(bytes.size());
           base += page_size) {
        if (static_cast<unsigned char>(bytes[base + (base == 0 ? 100 : 0)]) == 0x0d &&
            std::string_view(bytes).substr(base, page_size).find(create) != std::string::npos) {
          p.schema_page = base / page_size + 1;
        }
      }
      rows[name] = table_rows(conn, name);
      for (const auto& [rowid, values] : rows[name]) keys[name].insert(row_key(values));
    }
  }
};

const Library& library() {
  static const Library made;
  return made;
}

enum class Kind { Random, Zero, OtherTable };
constexpr const char* kKindNames[] = {"random bytes", "zeroed", "another table's page"};

struct Damage {
  std::string name;
  std::string table;  // whose page it is, for a page of another table to replace it; empty: any
  std::vector<std::pair<int64_t, Kind>> pages;
  unsigned seed = 1;
};

// A page of another table of the same role as `page` of `table`.
int64_t other_tables_page(const Library& lib, const std::string& table, int64_t page) {
  const Library::Pages& own = lib.tables.at(table);
  auto in = [](const std::vector<int64_t>& v, int64_t p) {
    return std::find(v.begin(), v.end(), p) != v.end();
  };
  for (const auto& [name, p] : lib.tables) {
    if (name == table || p.leaves.size() < 2) continue;
    if (page == own.root && page != own.schema_page) return p.root;
    if (in(own.interiors, page) && !p.interiors.empty()) return p.interiors.front();
    return p.leaves[p.leaves.size() / 2];
  }
  return 2;
}

std::string damaged_bytes(const Library& lib, const Damage& d) {
  std::string out = lib.bytes;
  std::mt19937 random(d.seed);
  const auto size = static_cast<size_t>(lib.page_size);
  for (const auto& [page, kind] : d.pages) {
    const size_t base = static_cast<size_t>(page - 1) * size;
    switch (kind) {
      case Kind::Random:
        for (size_t i = 0; i < size; ++i) out[base + i] = static_cast<char>(random());
        break;
      case Kind::Zero:
        std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(base), size, '\0');
        break;
      case Kind::OtherTable: {
        const int64_t pages = static_cast<int64_t>(lib.bytes.size()) / lib.page_size;
        const int64_t from = d.table.empty() ? 2 + static_cast<int64_t>(random() % (pages - 1))
                                             : other_tables_page(lib, d.table, page);
        out.replace(base, size, lib.bytes, static_cast<size_t>(from - 1) * size, size);
        break;
      }
    }
  }
  return out;
}

std::vector<Damage> cases(bool full) {
  const Library& lib = library();
  std::vector<Damage> out;
  const Kind kinds[] = {Kind::Random, Kind::Zero, Kind::OtherTable};
  int rotation = 0;
  std::set<std::pair<int64_t, int>> done;
  for (const auto& [name, p] : lib.tables) {
    if (lib.rows.at(name).empty()) continue;
    std::vector<std::pair<const char*, int64_t>> places = {{"root", p.root},
                                                           {"schema page", p.schema_page}};
    if (p.leaves.size() > 1) places.emplace_back("leaf", p.leaves[p.leaves.size() / 2]);
    if (!p.interiors.empty()) places.emplace_back("interior", p.interiors[p.interiors.size() / 2]);
    // By default each kind of damage and each place come in turn, every place of the tables a
    // user's library lives in, one place of each other table.
    const bool every_place =
        full || name == "research_sessions" || name == "research_steps" || name == "settings";
    const size_t place_in_turn = static_cast<size_t>(rotation) % places.size();
    for (size_t at = 0; at < places.size(); ++at) {
      const auto& [place, page] = places[at];
      if (!every_place && at != place_in_turn) continue;
      for (int k = 0; k < 3; ++k) {
        if (!full && k != rotation % 3) continue;
        if (page <= 0 || !done.insert({page, k}).second) continue;
        out.push_back({fmt::format("{} of {}, {}", place, name, kKindNames[k]),
                       name,
                       {{page, kinds[k]}},
                       static_cast<unsigned>(page * 3 + k)});
      }
      ++rotation;
    }
  }
  const int64_t pages = static_cast<int64_t>(lib.bytes.size()) / lib.page_size;
  for (int count : {1, 3, 10}) {
    for (unsigned seed = 1; seed <= (full ? 20u : 2u); ++seed) {
      std::mt19937 random(seed * 1000 + static_cast<unsigned>(count));
      Damage d{fmt::format("{} random pages, seed {}", count, seed), "", {}, seed};
      std::set<int64_t> chosen;
      while (static_cast<int>(chosen.size()) < count) {
        chosen.insert(1 + static_cast<int64_t>(random() % static_cast<unsigned>(pages)));
      }
      for (int64_t page : chosen) d.pages.emplace_back(page, kinds[random() % 3]);
      out.push_back(std::move(d));
    }
  }
  return out;
}

// The rows SQLite's own recovery finds on the pages of `damaged`, wherever it puts them.
std::unordered_set<std::string> recovered(const fs::path& shell, const fs::path& damaged,
                                          const fs::path& scratch) {
  const fs::path sql = scratch.string() + ".sql";
  const std::string command = fmt::format(
      "'{}' '{}' .recover > '{}' 2>/dev/null; '{}' '{}' < '{}' "
      ">/dev/null 2>&1",
      shell.string(), damaged.string(), sql.string(), shell.string(), scratch.string(),
      sql.string());
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  std::unordered_set<std::string> out;
  if (!fs::exists(scratch)) return out;
  auto conn = test::open_db(scratch);
  for (const auto& name : table_names(conn)) {
    if (name == "lost_and_found") continue;
    for (const auto& [rowid, values] : table_rows(conn, name)) out.insert(row_key(values));
  }
  auto st = conn.prepare("SELECT * FROM lost_and_found");
  while (st && st->step().value_or(false)) {
    // rootpgno, pgno, nfield, id, c0, c1, ...
    std::vector<db::Value> values = {st->get_value(3)};
    for (int i = 0; i < st->get_int64(2) && 4 + i < st->column_count(); ++i) {
      values.push_back(st->get_value(4 + i));
    }
    out.insert(row_key(values));
  }
  return out;
}

// A new row that differs from the file's only where a reference to a row that did not come was
// cleared, or a value that did not read back took its default.
bool same_but_mended(const std::vector<db::Value>& now, const std::vector<db::Value>& was) {
  if (now.size() != was.size()) return false;
  for (size_t i = 0; i < now.size(); ++i) {
    if (!(now[i] == was[i]) && !std::holds_alternative<db::Null>(now[i])) return false;
  }
  return true;
}

void check_case(const Damage& d, const fs::path& shell) {
  const Library& lib = library();
  test::TempDir dir{"sweep-case"};
  const fs::path file = dir / "databases" / "vexora_studio.db";
  fs::create_directories(file.parent_path());
  const std::string bytes = damaged_bytes(lib, d);
  // Which pages the damage met, for a failure to tell.
  std::string met;
  for (const auto& [page, kind] : d.pages) {
    met += fmt::format("page {} ({}):", page, kKindNames[static_cast<int>(kind)]);
    auto holds = [&](const std::vector<int64_t>& v) {
      return std::find(v.begin(), v.end(), page) != v.end();
    };
    for (const auto& [name, p] : lib.tables) {
      if (p.root == page || holds(p.leaves) || holds(p.interiors)) met += " " + name;
      if (p.schema_page == page) met += " schema of " + name;
    }
    met += "; ";
  }
  SCOPED_TRACE(met);
  std::ofstream(file, std::ios::binary) << bytes;
  const fs::path copy = dir / "reference.db";
  std::ofstream(copy, std::ios::binary) << bytes;
  const std::unordered_set<std::string> reference = recovered(shell, copy, dir / "recovered.db");

  db::GlobalDatabaseStart start;
  ASSERT_TRUE(db::run_global_migrations(file, {}, &start).has_value());
  // Damage that no read meets (a value's overflow page, a free page) leaves the file in use.
  if (!start.notice) return;
  auto conn = test::open_db(file);
  if (!start.salvage) {
    // Nothing read: SQLite's recovery found no row of a table either.
    for (const auto& [name, keys] : lib.keys) {
      for (const auto& key : keys) EXPECT_FALSE(reference.contains(key)) << name;
    }
    return;
  }
  const db::recovery::SalvageReport& report = *start.salvage;
  std::vector<fs::path> kept;
  for (const auto& e : fs::directory_iterator(file.parent_path() / "damaged")) {
    if (e.path().extension() == ".db") kept.push_back(e.path());
  }
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(*start.notice, db::recovery::salvaged_at_start_text(file, kept[0], report));
  const bool every_row = start.notice->ends_with(", every row of it.");
  for (const auto& t : report.tables) {
    SCOPED_TRACE(t.table);
    const auto now = table_rows(conn, t.table);
    const auto& was = lib.rows.at(t.table);
    // The rest of a long value damaged on its overflow page is what the file holds of it: no
    // check can tell it from what was written.
    const bool values_damaged = std::any_of(d.pages.begin(), d.pages.end(), [&](const auto& p) {
      return lib.tables.at(t.table).overflow.contains(p.first);
    });
    // No row that was not in the file: each is one of its table's, but the placeholders and the
    // notes of lost steps.
    int64_t stand_ins = 0, notes = 0;
    std::string strangers;
    for (const auto& [rowid, values] : now) {
      if (lib.keys.at(t.table).contains(row_key(values))) continue;
      if (auto it = was.find(rowid);
          it != was.end() && (values_damaged || same_but_mended(values, it->second))) {
        continue;
      }
      if (t.table == "research_steps" && values.size() > 4 &&
          std::holds_alternative<std::string>(values[4]) &&
          std::get<std::string>(values[4]) == "system" &&
          std::get<std::string>(values[5]).find("\"steps_lost\"") != std::string::npos) {
        ++notes;
        continue;
      }
      ++stand_ins;
      strangers += "\n  " + row_key(values).substr(0, 300);
    }
    // With no row of its own back, the settings take a new one, as a new data folder does.
    int64_t made_anew = 0;
    if (t.table == "settings" && t.carried == 0 && stand_ins == 1) made_anew = 1, stand_ins = 0;
    // Rows whose records name no project share one new project, which the sentence tells by them.
    const bool rehomed = std::any_of(report.tables.begin(), report.tables.end(),
                                     [](const auto& other) { return other.rehomed > 0; });
    if (t.table == "research_projects" && rehomed && stand_ins > t.placeholders) {
      made_anew = 1, --stand_ins;
    }
    EXPECT_EQ(stand_ins, t.placeholders) << d.name << strangers;
    // The counts are those of the new database.
    EXPECT_EQ(static_cast<int64_t>(now.size()), t.carried + t.placeholders + notes + made_anew)
        << d.name;
    // Every row that a page still holds came, or is counted as left out.
    std::unordered_set<std::string> carried;
    for (const auto& [rowid, values] : now) carried.insert(row_key(values));
    int64_t missing = 0;
    for (const auto& [rowid, values] : was) {
      const std::string key = row_key(values);
      if (!reference.contains(key) || carried.contains(key)) continue;
      if (auto it = now.find(rowid); it != now.end() && same_but_mended(it->second, values)) {
        continue;
      }
      ++missing;
    }
    EXPECT_LE(missing, t.orphaned + t.refused) << d.name;
    if (every_row) {
      EXPECT_EQ(missing, 0) << d.name;
    }
  }
}

TEST(DamageSweep, EveryRowThatReadsComesAndNothingElseAndTheSentenceCountsWhatCame) {
  const auto shell = reference_shell();
  if (!shell) {
    if (std::getenv("CI") != nullptr) FAIL() << "run scripts/install-sqlite-shell.sh";
    GTEST_SKIP() << "no reference shell: run scripts/install-sqlite-shell.sh";
  }
  log::set_min_level(log::Level::Error);
  const char* mode = std::getenv("KESTRIN_DAMAGE_SWEEP");
  const bool full = mode != nullptr && std::string_view(mode) == "full";
  const Library& lib = library();
  ASSERT_GE(lib.rows.at("research_sessions").size(), 50u);
  ASSERT_GE(lib.rows.at("research_steps").size(), 10000u);
  ASSERT_FALSE(lib.tables.at("research_steps").interiors.empty());
  // KESTRIN_DAMAGE_SWEEP_CASE: only the cases whose name holds it.
  const char* only = std::getenv("KESTRIN_DAMAGE_SWEEP_CASE");
  for (const Damage& d : cases(full || only != nullptr)) {
    if (only != nullptr && d.name.find(only) == std::string::npos) continue;
    SCOPED_TRACE(d.name);
    ASSERT_NO_FATAL_FAILURE(check_case(d, *shell));
  }
}

}  // namespace
}  // namespace kestrin
