#include "db/recovery/page_reader.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>

#include "support/damaged_db.hpp"
#include "support/db.hpp"
#include "support/temp_dir.hpp"

namespace kestrin::db::recovery {
namespace {

namespace fs = std::filesystem;
using Rows = std::map<int64_t, std::vector<Value>>;

// Rows of every kind a record holds: integers of each width, reals, NULLs, blobs, texts that
// spill over one or many overflow pages, rows written before a column was added, rows deleted
// (their pages freed), and the last changes still in the log.
void make_database(Connection& conn) {
  ASSERT_TRUE(conn.exec(
      "PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;"
      "CREATE TABLE t (k INTEGER PRIMARY KEY, name TEXT NOT NULL, n INTEGER, r REAL, b BLOB);"
      "CREATE TABLE other (id TEXT PRIMARY KEY, body TEXT);"));
  const int64_t ints[] = {0,        1,          -1,        127,          -128,      32767,    40000,
                          -8388608, 2147483647, 1LL << 40, -(1LL << 47), INT64_MAX, INT64_MIN};
  for (int i = 0; i < 600; ++i) {
    const size_t size = i % 50 == 0 ? 100000 : i % 7 == 0 ? 5000 : 30;
    ASSERT_TRUE(
        conn.execute("INSERT INTO t (name, n, r, b) VALUES (?, ?, ?, ?)",
                     {std::string(size, static_cast<char>('a' + i % 26)),
                      i % 11 == 0 ? Value{Null{}} : Value{ints[i % 13]}, Value{i * 0.5 - 7.25},
                      i % 3 == 0 ? Value{Null{}}
                                 : Value{std::vector<uint8_t>(static_cast<size_t>(i % 40), 7)}}));
    ASSERT_TRUE(conn.execute("INSERT INTO other VALUES (?, ?)",
                             {std::to_string(i), std::string(300, 'o')}));
  }
  ASSERT_TRUE(
      conn.exec("ALTER TABLE t ADD COLUMN added TEXT DEFAULT 'x';"
                "DELETE FROM t WHERE k % 5 = 0;"
                "PRAGMA wal_checkpoint(TRUNCATE);"
                "INSERT INTO t (name, added) VALUES ('after', 'y');"
                "UPDATE t SET name = 'changed' WHERE k = 3;"
                "DELETE FROM t WHERE k BETWEEN 100 AND 200;"));
}

Rows sqlite_rows(Connection& conn) {
  Rows out;
  auto st = conn.prepare("SELECT k, name, n, r, b, added FROM t");
  EXPECT_TRUE(st.has_value());
  while (st && st->step().value_or(false)) {
    std::vector<Value> v;
    for (int i = 0; i < 6; ++i) v.push_back(st->get_value(i));
    out[st->get_int64(0)] = std::move(v);
  }
  return out;
}

// The rows the pages hold, with the values a short row leaves out taken as SQLite takes them.
Rows page_rows(const FoundRows& found) {
  Rows out;
  found.each_row(
      "t", [](int64_t) { return true; },
      [&](PageRow&& row) {
        if (row.values.size() == 5) row.values.emplace_back(std::string("x"));
        out[row.rowid] = std::move(row.values);
      });
  return out;
}

// The two tables sought, `added` known to have come after t was made.
PageSearch search(Connection& conn) {
  PageSearch out;
  for (const char* name : {"t", "other"}) {
    auto shape = page_table_shape(conn, name);
    EXPECT_TRUE(shape.has_value()) << name;
    if (shape) out.sought.push_back(std::move(*shape));
  }
  out.history.added["t"] = {"added"};
  return out;
}

TEST(PageReader, ReadsEveryRowAsSQLiteDoesWithTheLogAndWithoutTheFreedPages) {
  test::TempDir dir;
  const fs::path file = dir / "t.db";
  auto conn = test::open_db(file);
  ASSERT_NO_FATAL_FAILURE(make_database(conn));
  ASSERT_GT(fs::file_size(file.string() + "-wal"), 0u);
  const Rows expected = sqlite_rows(conn);
  ASSERT_GT(expected.size(), 300u);

  auto found = FoundRows::find(file, search(conn));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->lost_pages("t"), 0);
  EXPECT_EQ(found->orphan_pages(), 0);
  EXPECT_EQ(found->columns("t"), (std::vector<std::string>{"k", "name", "n", "r", "b", "added"}));
  const Rows read = page_rows(*found);
  EXPECT_EQ(read.size(), expected.size());
  EXPECT_TRUE(read == expected);
  // A row is read only when it is wanted.
  int64_t seen = 0;
  found->each_row(
      "t", [](int64_t rowid) { return rowid == 3; },
      [&](PageRow&& row) {
        ++seen;
        EXPECT_EQ(std::get<std::string>(row.values[1]), "changed");
      });
  EXPECT_EQ(seen, 1);
}

// A lost root or interior page, or the schema page that names a table's root: the leaves
// beneath come back by their rows' shape, each to its own table.
TEST(PageReader, LeavesThatNoTreeClaimsGoToTheTableTheirRowsFit) {
  test::TempDir dir;
  const fs::path file = dir / "t.db";
  Rows expected;
  PageSearch known;
  {
    auto conn = test::open_db(file);
    ASSERT_NO_FATAL_FAILURE(make_database(conn));
    expected = sqlite_rows(conn);
    known = search(conn);
  }
  test::damage_table_page(file, "t");
  test::damage_table_page(file, "other");
  auto found = FoundRows::find(file, known);
  ASSERT_TRUE(found.has_value());
  // Only the roots were lost, above the leaves: no row.
  EXPECT_EQ(found->lost_pages("t"), 0);
  EXPECT_GT(found->orphan_pages(), 0);
  EXPECT_EQ(found->ambiguous_pages(), 0);
  EXPECT_TRUE(page_rows(*found) == expected);
  int64_t others = 0;
  found->each_row(
      "other", [](int64_t) { return true; }, [&](PageRow&&) { ++others; });
  EXPECT_EQ(others, 600);
}

// A file with its log copied in, and the rows of t as SQLite reads them.
Rows checkpointed_database(const fs::path& file, PageSearch& known) {
  auto conn = test::open_db(file);
  make_database(conn);
  EXPECT_TRUE(conn.exec("PRAGMA wal_checkpoint(TRUNCATE);"));
  known = search(conn);
  return sqlite_rows(conn);
}

// Damage whose bytes would mislead the reader: it costs the rows it touches, no more, and the
// reader neither reads a row that is not the file's nor reads without end.
TEST(PageReader, DamageThatWouldMisleadTheReaderCostsOnlyTheRowsItTouches) {
  struct Case {
    const char* name;
    // Damages the file; answers the rowids of the rows it costs.
    std::function<std::set<int64_t>(const fs::path&)> damage;
    int64_t bad_cells;
  };
  const Case cases[] = {
      // A leaf that no tree claims with one bad cell: its other rows still come, one by one.
      {"bad cell of a leaf under a lost root",
       [](const fs::path& f) {
         const auto leaves = test::table_pages(f, "t", "leaf");
         const int64_t lost = test::break_cell_pointer(f, leaves[leaves.size() / 2], 1);
         test::damage_table_page(f, "t");
         return std::set<int64_t>{lost};
       },
       1},
      // A log whose checksums hold but whose commit names 2^32 - 1 pages, not this file's, and
      // a lost root, whose leaves are sought among the pages.
      {"log that names more pages than it holds",
       [](const fs::path& f) {
         test::damage_table_page(f, "other");
         test::write_crafted_log(f, 0xffffffffu);
         return std::set<int64_t>{};
       },
       0},
      // An overflow chain that comes back to its first page: its row does not read.
      {"overflow chain in a circle",
       [](const fs::path& f) {
         auto conn = test::open_db(f);
         auto st = conn.prepare(
             "SELECT pageno, path FROM dbstat WHERE name = 't' AND pagetype = 'overflow' AND "
             "path LIKE '%+000001' ORDER BY path LIMIT 1");
         EXPECT_TRUE(st && st->step().value_or(false));
         const int64_t second = st->get_int64(0);
         const std::string path = st->get_text(1);
         auto first = conn.prepare("SELECT pageno FROM dbstat WHERE name = 't' AND path = ?");
         EXPECT_TRUE(first && first->bind_all({path.substr(0, path.size() - 1) + "0"}) &&
                     first->step().value_or(false));
         const int64_t to = first->get_int64(0);
         std::string bytes = test::file_bytes(f);
         const auto base = static_cast<size_t>((second - 1) * 4096);
         for (int i = 0; i < 4; ++i) bytes[base + i] = static_cast<char>(to >> (24 - 8 * i));
         std::ofstream(f, std::ios::binary | std::ios::trunc) << bytes;
         return std::set<int64_t>{};
       },
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path file = dir / "t.db";
    PageSearch known;
    const Rows expected = checkpointed_database(file, known);
    const std::set<int64_t> lost = c.damage(file);
    auto found = FoundRows::find(file, known);
    ASSERT_TRUE(found.has_value());
    Rows read;
    const int64_t bad = found->each_row(
        "t", [](int64_t) { return true; },
        [&](PageRow&& row) {
          if (row.values.size() == 5) row.values.emplace_back(std::string("x"));
          read[row.rowid] = std::move(row.values);
        });
    EXPECT_EQ(bad, c.bad_cells);
    for (const auto& [rowid, values] : read) {
      auto it = expected.find(rowid);
      ASSERT_NE(it, expected.end()) << rowid;
      EXPECT_TRUE(values == it->second) << rowid;
    }
    // Every row but those the damage touched.
    size_t missing = 0;
    for (const auto& [rowid, values] : expected) missing += read.contains(rowid) ? 0 : 1;
    EXPECT_EQ(missing, static_cast<size_t>(c.bad_cells));
    for (int64_t rowid : lost) EXPECT_FALSE(read.contains(rowid)) << rowid;
  }
}

// Pages overwritten with garbage, some of it made to look like table pages: the reader steps over
// what does not check and never reads outside a page (the sanitizers watch).
TEST(PageReader, GarbagePagesAreSteppedOverWithoutHarm) {
  test::TempDir dir;
  const fs::path sound = dir / "sound.db";
  PageSearch known;
  {
    auto conn = test::open_db(sound);
    ASSERT_NO_FATAL_FAILURE(make_database(conn));
    ASSERT_TRUE(conn.exec("PRAGMA wal_checkpoint(TRUNCATE);"));
    known = search(conn);
  }
  const std::string bytes = test::file_bytes(sound);
  const size_t page_size = 4096;
  const size_t pages = bytes.size() / page_size;
  for (unsigned seed = 1; seed <= 150; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    std::string damaged = bytes;
    const int count = 1 + static_cast<int>(random() % 6);
    for (int i = 0; i < count; ++i) {
      const size_t page = random() % pages;
      const size_t base = page * page_size;
      const unsigned how = random() % 3;
      for (size_t b = 0; b < page_size; ++b) {
        if (how == 2 && random() % 16 != 0) continue;  // a few bytes flipped
        damaged[base + b] = static_cast<char>(random());
      }
      if (how == 1 && page > 0) {
        // A table page's type and a cell count that fits, over garbage cells.
        damaged[base] = random() % 2 ? '\x0d' : '\x05';
        damaged[base + 3] = 0;
        damaged[base + 4] = static_cast<char>(random() % 40);
        damaged[base + 5] = 0x08;
        damaged[base + 6] = 0;
      }
    }
    const fs::path file = dir / "damaged.db";
    {
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out << damaged;
    }
    auto found = FoundRows::find(file, known);
    if (!found) continue;
    for (const char* table : {"t", "other"}) {
      found->each_row(
          table, [](int64_t) { return true; },
          [&](PageRow&& row) { EXPECT_LE(row.values.size(), 6u); });
    }
  }
}

}  // namespace
}  // namespace kestrin::db::recovery
