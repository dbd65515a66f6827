#include "db/recovery/page_reader.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>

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
