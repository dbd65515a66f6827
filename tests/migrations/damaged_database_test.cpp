#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include <fmt/format.h>

#include <fstream>

#include "common/logging.hpp"
#include "db/damage.hpp"
#include "migrations/startup.hpp"
#include "migrations/support.hpp"
#include "support/damaged_db.hpp"
#include "support/temp_dir.hpp"

namespace kestrin {
namespace {

namespace fs = std::filesystem;

// Damage that the check before the migrations did not read (here it had no time for the pages)
// is met by the migrations themselves: the file is kept aside as found, and the migrations run
// again on a new one.
TEST(DamagedGlobalDatabase, DamageTheMigrationsMeetIsKeptAsideAndANewDatabaseIsMade) {
  test::TempDir dir;
  const fs::path file = dir / "databases" / "vexora_studio.db";
  ASSERT_OK(db::run_global_migrations(file));
  const std::string damaged =
      test::damage_table_page(file, "sqlite_autoindex_kestrin_schema_migrations_1");

  log::CaptureSink sink;
  ASSERT_OK(db::run_global_migrations(file, {std::chrono::milliseconds(0)}));

  std::vector<fs::path> kept;
  for (const auto& e : fs::directory_iterator(file.parent_path() / "damaged")) {
    if (e.path().extension() == ".db") kept.push_back(e.path());
  }
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(test::file_bytes(kept[0]), damaged);
  // Only an index was damaged: every row came.
  EXPECT_TRUE(sink.contains(kept[0].string() + " and what could still be read of it was carried",
                            "kestrin::db"));
  EXPECT_TRUE(sink.contains("every row of it", "kestrin::db"));
  auto conn = test::open_db(file);
  EXPECT_EQ(test::one(conn, "SELECT COUNT(*) FROM kestrin_schema_migrations"), "28");
}

std::vector<fs::path> kept_copies(const fs::path& file) {
  std::vector<fs::path> kept;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(file.parent_path() / "damaged", ec)) {
    if (e.path().extension() == ".db") kept.push_back(e.path());
  }
  return kept;
}

std::vector<std::string> leftovers(const fs::path& file) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(file.parent_path())) {
    const std::string name = e.path().filename().string();
    if (name.find(".salvage") != std::string::npos) out.push_back(name);
  }
  return out;
}

// Three sessions of a hundred steps each (a kilobyte of text each, so that the steps fill many
// pages), a project and the settings.
void fill(const fs::path& file, int steps_per_session = 100) {
  auto conn = test::open_db(file);
  test::must(conn, "BEGIN;");
  test::must(conn,
             "INSERT INTO research_projects (id, name, created_at, updated_at) VALUES "
             "('p1', 'Sales', '2025-06-01 10:00:00', '2025-06-01 10:00:00');");
  for (int s = 1; s <= 3; ++s) {
    ASSERT_OK(conn.execute(
        "INSERT INTO research_sessions (id, prompt, status, created_at, updated_at) VALUES (?, "
        "'Look', 'completed', '2025-06-01 10:00:00', '2025-06-01 10:00:00')",
        {"s" + std::to_string(s)}));
    for (int n = 1; n <= steps_per_session; ++n) {
      ASSERT_OK(conn.execute(
          "INSERT INTO research_steps (id, session_id, sequence_number, step_type, content_json, "
          "created_at) VALUES (?, ?, ?, 'assistant', ?, '2025-06-01 10:00:00')",
          {fmt::format("s{}-{}", s, n), "s" + std::to_string(s), int64_t{n},
           std::string(1000, static_cast<char>('a' + n % 26))}));
    }
  }
  test::must(conn, "COMMIT;");
}

// The steps of a damaged file that read one by one: what a salvage can bring at best.
std::set<std::string> readable_steps(const fs::path& damaged, const fs::path& scratch) {
  fs::copy_file(damaged, scratch, fs::copy_options::overwrite_existing);
  auto conn = test::open_db(scratch);
  std::set<std::string> out;
  for (int64_t rowid = 1; rowid <= 300; ++rowid) {
    auto st = conn.prepare("SELECT id, content_json FROM research_steps WHERE rowid = ?");
    if (!st || !st->bind_all({rowid})) continue;
    if (auto row = st->step(); row && *row) out.insert(st->get_text(0));
  }
  return out;
}

TEST(DamagedGlobalDatabase, WhatStillReadsIsCarriedIntoTheNewDatabaseAndTold) {
  test::TempDir dir;
  const fs::path file = dir / "databases" / "vexora_studio.db";
  ASSERT_OK(db::run_global_migrations(file));
  ASSERT_NO_FATAL_FAILURE(fill(file));
  const std::string damaged = test::damage_leaf_page(file, "research_steps");
  const std::set<std::string> readable = readable_steps(file, dir / "scratch.db");
  ASSERT_LT(readable.size(), 300u);
  ASSERT_GT(readable.size(), 250u);

  db::GlobalDatabaseStart start;
  ASSERT_OK(db::run_global_migrations(file, {}, &start));

  auto kept = kept_copies(file);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(test::file_bytes(kept[0]), damaged);
  ASSERT_TRUE(start.salvage.has_value());
  ASSERT_TRUE(start.notice.has_value());
  EXPECT_EQ(*start.notice, db::salvaged_at_start_text(file, kept[0], *start.salvage));
  EXPECT_NE(start.notice->find("unreadable pages of research_steps"), std::string::npos)
      << *start.notice;
  EXPECT_NE(start.notice->find(fmt::format("3 sessions, {} steps, 1 project", readable.size())),
            std::string::npos)
      << *start.notice;

  auto conn = test::open_db(file);
  EXPECT_EQ(test::rows(conn, "SELECT id FROM research_sessions ORDER BY id"),
            (std::vector<std::string>{"s1", "s2", "s3"}));
  EXPECT_EQ(test::rows(conn, "SELECT name FROM research_projects"),
            (std::vector<std::string>{"Sales"}));
  const auto steps = test::rows(conn, "SELECT id FROM research_steps");
  EXPECT_EQ(std::set<std::string>(steps.begin(), steps.end()), readable);
  EXPECT_EQ(test::one(conn, "PRAGMA integrity_check"), "ok");
  EXPECT_TRUE(test::rows(conn, "PRAGMA foreign_key_check").empty());
  EXPECT_EQ(test::one(conn, "SELECT COUNT(*) FROM kestrin_schema_migrations"), "28");
  EXPECT_TRUE(leftovers(file).empty());

  // Carried once: the next start finds a sound database and leaves the kept copy be.
  db::GlobalDatabaseStart again;
  ASSERT_OK(db::run_global_migrations(file, {}, &again));
  EXPECT_FALSE(again.notice);
  EXPECT_EQ(test::file_bytes(kept[0]), damaged);
}

// Damage met while the program ran leaves the file kept aside and no database at its place; a
// salvage that a kill cut leaves its unfinished database beside it. The next start carries it.
TEST(DamagedGlobalDatabase, ACopyKeptAsideEarlierIsCarriedAtTheNextStart) {
  test::TempDir dir;
  const fs::path file = dir / "databases" / "vexora_studio.db";
  ASSERT_OK(db::run_global_migrations(file));
  ASSERT_NO_FATAL_FAILURE(fill(file));
  const std::string damaged = test::damage_leaf_page(file, "research_steps");
  auto kept = db::keep_damaged_file_aside(file);
  ASSERT_TRUE(kept.has_value());
  {
    std::ofstream cut(file.string() + ".salvage", std::ios::binary);
    cut << "SQLite format 3" << std::string(4000, '\0');
  }

  db::GlobalDatabaseStart start;
  ASSERT_OK(db::run_global_migrations(file, {}, &start));
  ASSERT_TRUE(start.salvage.has_value());
  EXPECT_EQ(start.notice, db::salvaged_at_start_text(file, *kept, *start.salvage));
  auto conn = test::open_db(file);
  EXPECT_EQ(test::one(conn, "SELECT COUNT(*) FROM research_sessions"), "3");
  EXPECT_EQ(test::one(conn, "SELECT COUNT(*) FROM research_steps"),
            std::to_string(start.salvage->carried("research_steps")));
  EXPECT_GT(start.salvage->carried("research_steps"), 250);
  EXPECT_EQ(test::file_bytes(*kept), damaged);
  EXPECT_TRUE(leftovers(file).empty());
}

// Every step as it reads: id, session, number and content.
std::vector<std::string> all_steps(db::Connection& conn) {
  return test::rows(conn,
                    "SELECT id, session_id, sequence_number, content_json, created_at FROM "
                    "research_steps ORDER BY id");
}

// A page above the leaves holds no row, so losing it loses none: every step comes back, also
// where SQLite, reading down from the root, can reach none of the leaves beneath it.
TEST(DamagedGlobalDatabase, TheLeavesUnderAnUnreadableRootOrInteriorPageAreCarried) {
  struct Case {
    const char* name;
    std::string (*damage)(const fs::path&, std::string_view);
  };
  for (const Case c : {Case{"root page", &test::damage_table_page},
                       Case{"interior page", &test::damage_interior_page}}) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path file = dir / "databases" / "vexora_studio.db";
    ASSERT_OK(db::run_global_migrations(file));
    // Enough steps for the table to stand three levels deep.
    ASSERT_NO_FATAL_FAILURE(fill(file, 1000));
    std::vector<std::string> written;
    {
      auto conn = test::open_db(file);
      written = all_steps(conn);
    }
    ASSERT_EQ(written.size(), 3000u);
    c.damage(file, "research_steps");

    db::GlobalDatabaseStart start;
    ASSERT_OK(db::run_global_migrations(file, {}, &start));
    ASSERT_TRUE(start.salvage.has_value());
    ASSERT_TRUE(start.notice.has_value());
    EXPECT_NE(start.notice->find("3 sessions, 3,000 steps, 1 project"), std::string::npos)
        << *start.notice;
    auto conn = test::open_db(file);
    const auto steps = all_steps(conn);
    EXPECT_EQ(steps.size(), written.size());
    EXPECT_TRUE(steps == written);
    EXPECT_EQ(test::one(conn, "SELECT COUNT(*) FROM research_sessions"), "3");
    EXPECT_EQ(test::one(conn, "PRAGMA integrity_check"), "ok");
    EXPECT_TRUE(test::rows(conn, "PRAGMA foreign_key_check").empty());
  }
}

// A damaged page of the file's schema keeps SQLite from reading any table of it. The tables are
// the program's own: those whose schema rows read are found by their roots, the others by their
// rows' shape, and a project folder that no row names is listed again.
TEST(DamagedGlobalDatabase, TheTablesOfAFileWhoseSchemaPageDoesNotReadAreCarried) {
  for (const char* lost : {"CREATE TABLE research_steps", "CREATE TABLE research_projects"}) {
    SCOPED_TRACE(lost);
    test::TempDir dir;
    const fs::path file = dir / "databases" / "vexora_studio.db";
    ASSERT_OK(db::run_global_migrations(file));
    ASSERT_NO_FATAL_FAILURE(fill(file));
    const std::string unnamed = "00000009-0000-4000-8000-000000000000";
    fs::create_directories(dir / "projects" / "p1");
    fs::create_directories(dir / "projects" / unnamed);
    std::vector<std::string> written;
    {
      auto conn = test::open_db(file);
      test::must(conn,
                 "INSERT INTO settings (id, custom_ai_provider_url) VALUES "
                 "('7d1e0c9a-0000-4000-8000-000000000000', 'http://127.0.0.1:9/v1');");
      written = all_steps(conn);
    }
    const std::string damaged = test::damage_schema_page_holding(file, lost);

    db::GlobalDatabaseStart start;
    ASSERT_OK(db::run_global_migrations(file, {}, &start));
    auto kept = kept_copies(file);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(test::file_bytes(kept[0]), damaged);
    ASSERT_TRUE(start.salvage.has_value());
    EXPECT_EQ(start.notice, db::salvaged_at_start_text(file, kept[0], *start.salvage));
    // Only the tables whose schema rows were lost count as damaged: the others read whole.
    const std::string_view lost_table = std::string_view(lost).substr(13);
    for (const auto& t : start.salvage->tables) {
      if (t.table == lost_table) {
        EXPECT_FALSE(t.whole) << t.table;
      } else if (t.table == "settings") {
        EXPECT_TRUE(t.whole);
      }
    }

    auto conn = test::open_db(file);
    EXPECT_EQ(test::rows(conn, "SELECT id FROM research_sessions ORDER BY id"),
              (std::vector<std::string>{"s1", "s2", "s3"}));
    const auto steps = all_steps(conn);
    EXPECT_EQ(steps.size(), written.size());
    EXPECT_TRUE(steps == written);
    EXPECT_EQ(test::rows(conn, "SELECT id, name FROM research_projects ORDER BY id"),
              (std::vector<std::string>{unnamed + "|Recovered project", "p1|Sales"}));
    EXPECT_EQ(test::one(conn, "SELECT custom_ai_provider_url FROM settings"),
              "http://127.0.0.1:9/v1");
    EXPECT_EQ(test::one(conn, "PRAGMA integrity_check"), "ok");
    EXPECT_TRUE(test::rows(conn, "PRAGMA foreign_key_check").empty());
  }
}

// Nothing of a file whose header is gone reads; its projects' folders are listed again.
TEST(DamagedGlobalDatabase, TheProjectFoldersOfAFileOfWhichNothingReadsAreListedAgain) {
  test::TempDir dir;
  const fs::path file = dir / "databases" / "vexora_studio.db";
  ASSERT_OK(db::run_global_migrations(file));
  ASSERT_NO_FATAL_FAILURE(fill(file));
  fs::create_directories(dir / "projects" / "p1");
  test::damage_header(file);

  db::GlobalDatabaseStart start;
  ASSERT_OK(db::run_global_migrations(file, {}, &start));
  auto kept = kept_copies(file);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(start.notice, db::damaged_at_start_text(file, kept[0]));
  auto conn = test::open_db(file);
  EXPECT_EQ(test::rows(conn, "SELECT id, name FROM research_projects"),
            (std::vector<std::string>{"p1|Recovered project"}));
}

// A database missing or empty where the data folder holds projects lost them; an empty one's
// projects are listed again. On a fresh install there is nothing to tell.
TEST(DamagedGlobalDatabase, AMissingOrEmptyDatabaseBesideProjectsIsDamageAndTheProjectsComeBack) {
  struct Case {
    const char* name;
    bool empty_file;
    int projects;
  };
  for (const Case c : {Case{"empty", true, 2}, Case{"missing", false, 2},
                       Case{"fresh install", false, 0}}) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path file = dir / "databases" / "vexora_studio.db";
    fs::create_directories(file.parent_path());
    if (c.empty_file) std::ofstream(file).close();
    for (int p = 1; p <= c.projects; ++p) {
      fs::create_directories(dir / "projects" /
                             fmt::format("0000000{}-0000-4000-8000-000000000000", p) / "uploads");
    }
    db::GlobalDatabaseStart start;
    ASSERT_OK(db::run_global_migrations(file, {}, &start));
    auto conn = test::open_db(file);
    if (c.projects == 0) {
      EXPECT_FALSE(start.notice);
      EXPECT_EQ(test::one(conn, "SELECT COUNT(*) FROM research_projects"), "0");
      continue;
    }
    EXPECT_EQ(start.notice, db::missing_beside_projects_text(file, c.empty_file, 2));
    const auto listed = test::rows(conn, "SELECT id, name FROM research_projects ORDER BY id");
    if (!c.empty_file) {
      EXPECT_TRUE(listed.empty());
      continue;
    }
    EXPECT_EQ(listed, (std::vector<std::string>{
                          "00000001-0000-4000-8000-000000000000|Recovered project",
                          "00000002-0000-4000-8000-000000000000|Recovered project"}));
  }
}

}  // namespace
}  // namespace kestrin
