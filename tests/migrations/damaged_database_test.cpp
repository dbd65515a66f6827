#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include <fmt/format.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "common/logging.hpp"
#include "db/artifact_list.hpp"
#include "db/recovery/damage.hpp"
#include "db/research_sessions.hpp"
#include "db/research_steps.hpp"
#include "migrations/startup.hpp"
#include "migrations/support.hpp"
#include "support/damaged_db.hpp"
#include "support/library_fill.hpp"
#include "support/small_disk.hpp"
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
    for (int n = 0; n < steps_per_session; ++n) {
      ASSERT_OK(conn.execute(
          "INSERT INTO research_steps (id, session_id, sequence_number, step_type, content_json, "
          "created_at) VALUES (?, ?, ?, ?, ?, '2025-06-01 10:00:00')",
          {fmt::format("s{}-{}", s, n), "s" + std::to_string(s), int64_t{n},
           std::string(n == 0 ? "human" : "assistant"),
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
  EXPECT_EQ(*start.notice, db::recovery::salvaged_at_start_text(file, kept[0], *start.salvage));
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
  const auto steps = test::rows(conn, "SELECT id FROM research_steps WHERE step_type <> 'system'");
  EXPECT_EQ(std::set<std::string>(steps.begin(), steps.end()), readable);
  // Each session that lost steps says how many, in the place of the first one lost.
  for (const char* session : {"s1", "s2", "s3"}) {
    SCOPED_TRACE(session);
    size_t kept_steps = 0;
    for (const auto& id : readable) kept_steps += id.starts_with(std::string(session) + "-");
    const auto notes = test::rows(
        conn, fmt::format("SELECT json_extract(content_json, '$.detail') FROM research_steps "
                          "WHERE session_id = '{}' AND step_type = 'system'",
                          session));
    if (kept_steps == 100) {
      EXPECT_TRUE(notes.empty());
    } else {
      EXPECT_EQ(notes, (std::vector<std::string>{std::to_string(100 - kept_steps)}));
    }
  }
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
  auto kept = db::recovery::keep_damaged_file_aside(file);
  ASSERT_TRUE(kept.has_value());
  {
    std::ofstream cut(file.string() + ".salvage", std::ios::binary);
    cut << "SQLite format 3" << std::string(4000, '\0');
  }

  db::GlobalDatabaseStart start;
  ASSERT_OK(db::run_global_migrations(file, {}, &start));
  ASSERT_TRUE(start.salvage.has_value());
  EXPECT_EQ(start.notice, db::recovery::salvaged_at_start_text(file, *kept, *start.salvage));
  auto conn = test::open_db(file);
  EXPECT_EQ(test::one(conn, "SELECT COUNT(*) FROM research_sessions"), "3");
  EXPECT_EQ(test::one(conn, "SELECT COUNT(*) FROM research_steps WHERE step_type <> 'system'"),
            std::to_string(start.salvage->carried("research_steps")));
  EXPECT_GT(start.salvage->carried("research_steps"), 250);
  EXPECT_EQ(test::file_bytes(*kept), damaged);
  EXPECT_TRUE(leftovers(file).empty());
}

// A file set aside with its log, as the keeping aside leaves it, and what the log alone holds:
// two sessions committed after the last checkpoint. The page of the steps is damaged in the file.
fs::path keep_aside_with_log(const fs::path& file, std::string& log) {
  fill(file);
  test::damage_leaf_page(file, "research_steps");
  {
    auto conn = test::open_db(file);
    conn.leave_files_as_they_are_on_close();
    test::must(conn, "PRAGMA wal_autocheckpoint = 0;");
    test::must(conn,
               "INSERT INTO research_sessions (id, prompt, status, created_at, updated_at) VALUES "
               "('w1', 'Logged', 'done', '2025-06-02 10:00:00', '2025-06-02 10:00:00'), "
               "('w2', 'Logged', 'done', '2025-06-02 10:00:00', '2025-06-02 10:00:00');");
  }
  log = test::file_bytes(file.string() + "-wal");
  EXPECT_FALSE(log.empty());
  auto kept = db::recovery::keep_damaged_file_aside(file);
  EXPECT_TRUE(kept.has_value());
  return kept.value_or(fs::path());
}

// A keeping aside cut short, or a companion that did not follow its file: the log goes with the
// file before the file is read, so that the rows only the log holds come, and none of it is
// applied to the new database made in the file's place.
TEST(DamagedGlobalDatabase, AFileKeptAsideApartFromItsLogIsCarriedWithIt) {
  struct Case {
    const char* name;
    bool file_moved;  // else only the companions did
  };
  for (const Case c :
       {Case{"the file moved, its log not", true}, Case{"its log moved, the file not", false}}) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path file = dir / "databases" / "vexora_studio.db";
    ASSERT_OK(db::run_global_migrations(file));
    std::string log;
    const fs::path kept = keep_aside_with_log(file, log);
    ASSERT_FALSE(kept.empty());
    const std::string pages = test::file_bytes(kept);
    if (c.file_moved) {
      for (const char* suffix : {"-wal", "-shm"}) {
        fs::rename(kept.string() + suffix, file.string() + suffix);
      }
    } else {
      fs::rename(kept, file);
    }

    db::GlobalDatabaseStart start;
    ASSERT_OK(db::run_global_migrations(file, {}, &start));
    ASSERT_TRUE(start.salvage.has_value());
    EXPECT_EQ(start.notice, db::recovery::salvaged_at_start_text(file, kept, *start.salvage));
    auto conn = test::open_db(file);
    EXPECT_EQ(test::rows(conn, "SELECT id FROM research_sessions ORDER BY id"),
              (std::vector<std::string>{"s1", "s2", "s3", "w1", "w2"}));
    EXPECT_EQ(test::one(conn, "PRAGMA integrity_check"), "ok");
    EXPECT_TRUE(test::file_bytes(kept) == pages);
    EXPECT_TRUE(test::file_bytes(kept.string() + "-wal") == log) << "the kept log is not the log";
    EXPECT_EQ(kept_copies(file).size(), 1u);
  }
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
                       Case{"interior page", &test::damage_interior_page},
                       // A lost write of an interior page: SQLite reads the table without an
                       // error, but only the last child's leaves.
                       Case{"interior page written without its cells",
                            &test::drop_cells_of_interior_page}}) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path file = dir / "databases" / "vexora_studio.db";
    test::make_file_of_earlier_pages(file);
    ASSERT_OK(db::run_global_migrations(file));
    // Enough steps for the table to stand three levels deep in pages of 4 KiB.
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
    EXPECT_TRUE(start.notice->ends_with(", every row of it.")) << *start.notice;
    auto conn = test::open_db(file);
    const auto steps = all_steps(conn);
    EXPECT_EQ(steps.size(), written.size());
    EXPECT_TRUE(steps == written);
    EXPECT_EQ(test::one(conn, "SELECT COUNT(*) FROM research_steps WHERE step_type = 'system'"),
              "0");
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
    EXPECT_EQ(start.notice, db::recovery::salvaged_at_start_text(file, kept[0], *start.salvage));
    // Every row came: the sentence says that the schema was rebuilt, and names no table as lost.
    for (const auto& t : start.salvage->tables) EXPECT_TRUE(t.whole) << t.table;
    ASSERT_TRUE(start.notice.has_value());
    EXPECT_NE(start.notice->find(" was damaged (its schema could not be read and was rebuilt from "
                                 "the pages of its tables), so "),
              std::string::npos)
        << *start.notice;
    EXPECT_TRUE(start.notice->ends_with(", every row of it.")) << *start.notice;
    // The project whose folder alone stays is counted among those listed again.
    EXPECT_NE(start.notice->find("1 project whose own row could not be read is listed as "
                                 "\"Recovered project\""),
              std::string::npos)
        << *start.notice;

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

// Of a file whose every page is garbage nothing reads; its projects' folders are listed again.
TEST(DamagedGlobalDatabase, TheProjectFoldersOfAFileOfWhichNothingReadsAreListedAgain) {
  test::TempDir dir;
  const fs::path file = dir / "databases" / "vexora_studio.db";
  ASSERT_OK(db::run_global_migrations(file));
  ASSERT_NO_FATAL_FAILURE(fill(file));
  fs::create_directories(dir / "projects" / "p1");
  test::damage_every_page(file);

  db::GlobalDatabaseStart start;
  ASSERT_OK(db::run_global_migrations(file, {}, &start));
  auto kept = kept_copies(file);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(start.notice, db::recovery::damaged_at_start_text(file, kept[0]));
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
    EXPECT_EQ(start.notice, db::recovery::missing_beside_projects_text(file, c.empty_file, 2));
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

// A small library: two projects, three sessions in them with four steps each, an artifact whose
// version names the session that made it, and the settings with the provider's address.
void fill_library(const fs::path& file) {
  auto conn = test::open_db(file);
  test::must(conn, "BEGIN;");
  test::must(conn,
             "INSERT INTO research_projects (id, name, created_at, updated_at) VALUES "
             "('p1', 'Sales', '2025-06-01 10:00:00', '2025-06-01 10:00:00'), "
             "('p2', 'Stock', '2025-06-01 10:00:00', '2025-06-01 10:00:00');");
  for (int s = 1; s <= 3; ++s) {
    const std::string session = "s" + std::to_string(s);
    ASSERT_OK(conn.execute(
        "INSERT INTO research_sessions (id, prompt, status, project_id, created_at, updated_at) "
        "VALUES (?, 'Look', 'done', ?, '2025-06-01 10:00:00', '2025-06-01 10:00:00')",
        {session, std::string(s == 3 ? "p2" : "p1")}));
    for (int n = 0; n < 4; ++n) {
      ASSERT_OK(conn.execute(
          "INSERT INTO research_steps (id, session_id, sequence_number, step_type, content_json, "
          "created_at) VALUES (?, ?, ?, ?, '{\"content_type\":\"system\",\"event\":\"x\"}', "
          "'2025-06-01 10:00:00')",
          {fmt::format("{}-{}", session, n), session, int64_t{n},
           std::string(n == 0 ? "human" : "assistant")}));
    }
  }
  test::must(conn,
             "INSERT INTO project_artifacts (id, project_id, path, created_at) VALUES "
             "('a1', 'p1', 'chart.py', '2025-06-01 10:00:00');"
             "INSERT INTO project_artifact_versions (id, artifact_id, session_id, created_at) "
             "VALUES ('v1', 'a1', 's1', '2025-06-01 10:00:00');"
             "INSERT INTO settings (id, custom_ai_provider_url, sample_session_seeded) VALUES "
             "('set', 'http://127.0.0.1:9/', 1);");
  test::must(conn, "COMMIT;");
}

// The only page of a parent table lost: every child that reads keeps its row, under a
// placeholder of its parent where the schema lets one stand in, and a reference that the schema
// clears when its row goes is cleared.
TEST(DamagedGlobalDatabase, ChildrenOfALostParentRowKeepTheirRows) {
  struct Case {
    const char* table;
    std::vector<std::string> parents;  // id|name of the parent table after the salvage
    const char* told;
    const char* version_session;  // project_artifact_versions.session_id of v1
  };
  const Case cases[] = {
      {"research_projects",
       {"p1|Recovered project", "p2|Recovered project"},
       "2 projects whose own rows could not be read are listed as \"Recovered project\"",
       "s1"},
      // The version names s1, which holds it: its placeholder keeps it.
      {"research_sessions",
       {"s1|Recovered session", "s2|Recovered session", "s3|Recovered session"},
       "3 sessions whose own rows could not be read are listed as \"Recovered session\"; 2 such "
       "rows whose project no record names are in a new project listed as \"Recovered project\"",
       "s1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    test::TempDir dir;
    const fs::path file = dir / "databases" / "vexora_studio.db";
    ASSERT_OK(db::run_global_migrations(file));
    ASSERT_NO_FATAL_FAILURE(fill_library(file));
    test::damage_table_page(file, c.table);

    db::GlobalDatabaseStart start;
    ASSERT_OK(db::run_global_migrations(file, {}, &start));
    ASSERT_TRUE(start.notice);
    EXPECT_NE(start.notice->find(c.told), std::string::npos) << *start.notice;

    auto conn = test::open_db(file);
    const std::string parents = std::string("SELECT id, name FROM ") + c.table + " ORDER BY id";
    EXPECT_EQ(test::rows(conn, parents), c.parents);
    EXPECT_EQ(test::one(conn, "SELECT COUNT(*) FROM research_steps"), "12");
    EXPECT_EQ(test::one(conn, "SELECT COUNT(*) FROM project_artifacts"), "1");
    EXPECT_EQ(test::one(conn, "SELECT session_id FROM project_artifact_versions"),
              c.version_session);
    if (std::string_view(c.table) == "research_projects") {
      EXPECT_EQ(test::rows(conn, "SELECT id, project_id FROM research_sessions ORDER BY id"),
                (std::vector<std::string>{"s1|p1", "s2|p1", "s3|p2"}));
    }
    EXPECT_TRUE(test::rows(conn, "PRAGMA foreign_key_check").empty());
    // The placeholders read back through the program's own readers.
    auto sessions = db::load_sessions(conn, {});
    EXPECT_TRUE(sessions.has_value()) << sessions.error().message;
  }
}

// A page that reads without an error but yields garbage: the settings page reads as a row that
// the new table refuses, so the table did not come whole, the sentence says so, and the examples
// of a first start are not seeded beside the sessions that came back.
TEST(DamagedGlobalDatabase, ARowTheNewSchemaRefusesIsToldAndTheExamplesStayAway) {
  test::TempDir dir;
  const fs::path file = dir / "databases" / "vexora_studio.db";
  ASSERT_OK(db::run_global_migrations(file));
  ASSERT_NO_FATAL_FAILURE(fill_library(file));
  test::damage_table_page(file, "settings");

  db::GlobalDatabaseStart start;
  ASSERT_OK(db::run_global_migrations(file, {}, &start));
  ASSERT_TRUE(start.notice);
  ASSERT_TRUE(start.salvage);
  EXPECT_EQ(start.notice->find("every row of it"), std::string::npos) << *start.notice;
  EXPECT_NE(start.notice->find("unreadable pages of settings"), std::string::npos) << *start.notice;
  auto conn = test::open_db(file);
  EXPECT_EQ(test::one(conn, "SELECT COUNT(*) FROM research_sessions"), "3");
  EXPECT_EQ(test::one(conn, "SELECT sample_session_seeded FROM settings"), "1");
}

// A value a damaged page yields that SQLite returns and the program's readers refuse (a time that
// does not parse) never breaks its session: it takes its column's default, or its row is told as
// left out, and the session's steps read.
TEST(DamagedGlobalDatabase, ACarriedRowReadsBackThroughTheProgramsReaders) {
  test::TempDir dir;
  const fs::path file = dir / "databases" / "vexora_studio.db";
  ASSERT_OK(db::run_global_migrations(file));
  ASSERT_NO_FATAL_FAILURE(fill_library(file));
  {
    auto conn = test::open_db(file);
    // created_at has no default: the step cannot come; archived_at may be empty.
    test::must(conn,
               "UPDATE research_steps SET created_at = x'ff00ff' WHERE id = 's1-2';"
               "UPDATE project_artifacts SET archived_at = 'not a time' WHERE id = 'a1';");
  }
  test::damage_table_page(file, "research_projects");

  db::GlobalDatabaseStart start;
  ASSERT_OK(db::run_global_migrations(file, {}, &start));
  ASSERT_TRUE(start.notice);
  EXPECT_NE(start.notice->find("1 row that read but could not be carried was left out"),
            std::string::npos)
      << *start.notice;
  auto conn = test::open_db(file);
  auto steps = db::load_session_steps(conn, "s1");
  ASSERT_TRUE(steps.has_value()) << steps.error().message;
  EXPECT_EQ(steps->size(), 4u);  // three that came and the one that says a step was lost
  EXPECT_EQ(test::one(conn, "SELECT archived_at FROM project_artifacts"), "NULL");
}

// A full disk while the salvage writes its new database is no file of which nothing reads: the
// start stops and says so, nothing is left of the new database, the kept copy still asks for its
// salvage, and the next start with room on the disk carries it.
TEST(DamagedGlobalDatabase, ASalvageTheDiskCannotTakeIsCarriedByTheNextStartWithRoom) {
  test::TempDir dir;
  test::SmallDisk disk(dir / "disk", 16u << 20);
  if (!disk.available()) GTEST_SKIP() << "no right to mount a small file system here";
  const fs::path file = dir / "disk" / "databases" / "vexora_studio.db";
  ASSERT_OK(db::run_global_migrations(file));
  ASSERT_NO_FATAL_FAILURE(fill(file));
  {
    // Rows that take more room than the new database's schema.
    auto conn = test::open_db(file);
    test::must(conn,
               "WITH RECURSIVE n(i) AS (SELECT 100 UNION ALL SELECT i + 1 FROM n WHERE i < 2099) "
               "INSERT INTO research_steps (id, session_id, sequence_number, step_type, "
               "content_json, created_at) SELECT 's1-' || i, 's1', i, 'assistant', "
               "printf('%.1000c', 'x'), '2025-06-01 10:00:00' FROM n;");
  }
  test::damage_leaf_page(file, "research_steps");
  // Room for the check and for setting the file aside, not for a new copy of its rows.
  struct statvfs fs_info {};
  ASSERT_EQ(::statvfs((dir / "disk").c_str(), &fs_info), 0);
  const uint64_t room = static_cast<uint64_t>(fs_info.f_bavail) * fs_info.f_bsize;
  ASSERT_GT(room, 256u << 10);
  {
    std::ofstream ballast(dir / "disk" / "ballast", std::ios::binary);
    ballast << std::string(room - (2560u << 10), 'b');
    ASSERT_TRUE(ballast.good());
  }

  auto refused = db::run_global_migrations(file);
  ASSERT_FALSE(refused.has_value());
  auto pending = db::recovery::kept_file_to_salvage(file);
  ASSERT_TRUE(pending.has_value());
  const std::string told = db::recovery::salvage_not_written_text(file, *pending, "");
  EXPECT_TRUE(refused.error().message.starts_with(told.substr(0, told.find(" ()"))))
      << refused.error().message;
  EXPECT_NE(refused.error().message.find("database or disk is full"), std::string::npos)
      << refused.error().message;
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(leftovers(file).empty());

  fs::remove(dir / "disk" / "ballast");
  db::GlobalDatabaseStart start;
  ASSERT_OK(db::run_global_migrations(file, {}, &start));
  ASSERT_TRUE(start.salvage.has_value());
  EXPECT_EQ(start.notice, db::recovery::salvaged_at_start_text(file, *pending, *start.salvage));
  auto conn = test::open_db(file);
  EXPECT_EQ(test::one(conn, "SELECT COUNT(*) FROM research_sessions"), "3");
  EXPECT_GT(start.salvage->carried("research_steps"), 2250);
  EXPECT_FALSE(db::recovery::kept_file_to_salvage(file));
}

// Of a file whose every page is garbage nothing reads: a new, empty database takes its place, and
// the sentence says how to put a copy back, its log and index included. SQLite applies any log
// that lies beside a database, another database's too, so the ones of the new database must go.
TEST(DamagedGlobalDatabase, ANewEmptyDatabaseSaysHowToPutACopyBack) {
  test::TempDir dir;
  const fs::path file = dir / "databases" / "vexora_studio.db";
  ASSERT_OK(db::run_global_migrations(file));
  ASSERT_NO_FATAL_FAILURE(fill(file));
  test::damage_every_page(file);

  db::GlobalDatabaseStart start;
  ASSERT_OK(db::run_global_migrations(file, {}, &start));
  ASSERT_TRUE(start.notice);
  const auto kept = kept_copies(file);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(*start.notice, db::recovery::damaged_at_start_text(file, kept[0]));
  EXPECT_NE(start.notice->find("put a repaired or backed-up copy at " + file.string() +
                               " and remove the files " + file.string() + "-wal and " +
                               file.string() + "-shm beside it"),
            std::string::npos)
      << *start.notice;
}

// A leaf whose cell pointers a failing disk garbled points SQLite at rows in a wrong order and at
// rows of garbage; the salvage ends all the same, in the file's own text encoding and in another
// one, where SQLite itself reads the rows: each seek begins behind every row read so far.
TEST(DamagedGlobalDatabase, ASalvageEndsWhateverADamagedLeafHolds) {
  for (const char* encoding : {"UTF-8", "UTF-16le"}) {
    SCOPED_TRACE(encoding);
    test::TempDir dir;
    const fs::path file = dir / "databases" / "vexora_studio.db";
    fs::create_directories(file.parent_path());
    {
      auto conn = test::open_db(file);
      // In pages of 4 KiB, the earlier sessions fill several leaves.
      test::must(conn, fmt::format("PRAGMA page_size = 4096; PRAGMA encoding = '{}'; "
                                   "PRAGMA journal_mode = WAL;",
                                   encoding));
    }
    ASSERT_OK(db::run_global_migrations(file));
    test::fill_earlier_sessions(file);
    std::set<std::string> written;
    {
      auto conn = test::open_db(file);
      for (const auto& row : test::rows(conn, "SELECT id, prompt FROM research_sessions")) {
        written.insert(row);
      }
    }
    const auto leaves = test::table_pages(file, "research_sessions", "leaf");
    ASSERT_GT(leaves.size(), 2u);
    test::xor_page_bytes(file, leaves[1], 8, 307, 0x9b);

    db::GlobalDatabaseStart start;
    ASSERT_OK(db::run_global_migrations(file, {}, &start));
    ASSERT_TRUE(start.salvage.has_value());
    auto conn = test::open_db(file);
    const auto carried = test::rows(conn, "SELECT id, prompt FROM research_sessions");
    EXPECT_EQ(static_cast<int64_t>(carried.size()), start.salvage->carried("research_sessions"));
    // The rows of the other leaves all came.
    EXPECT_GE(carried.size(), 53u - 20u);
    if (std::string_view(encoding) == "UTF-8") {
      for (const auto& row : carried) EXPECT_TRUE(written.contains(row)) << row;
    }
  }
}

// Rows of the tables the salvage does not carry (the migrations' record, a table of the earlier
// backend, any other table in the file) stay theirs when a table they would fit lost its page:
// their trees are walked too, a leaf found by its shape goes to the table it fits as well, and a
// row shorter than a table fits it only where the columns it lacks came later.
TEST(DamagedGlobalDatabase, RowsOfTablesTheSalvageDoesNotSeekStayTheirs) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
  };
  const Case cases[] = {
      {"the settings page", [](const fs::path& f) { test::damage_table_page(f, "settings"); }},
      {"the root of the classic projects",
       [](const fs::path& f) { test::damage_table_page(f, "project"); }},
      {"the settings page and the migrations' schema row",
       [](const fs::path& f) {
         test::damage_table_page(f, "settings");
         test::damage_schema_page_holding(f, "CREATE TABLE kestrin_schema_migrations");
       }},
      {"the settings page, in a file with tables of its own",
       [](const fs::path& f) {
         {
           auto conn = test::open_db(f);
           test::must(conn,
                      "CREATE TABLE alembic_version (version_num VARCHAR(32) NOT NULL PRIMARY "
                      "KEY); INSERT INTO alembic_version VALUES ('4f2a9c1b7d3e');"
                      "CREATE TABLE notes_of_mine (id VARCHAR PRIMARY KEY, body TEXT);"
                      "INSERT INTO notes_of_mine VALUES ('n1', 'kept'), ('n2', 'also kept');");
         }
         test::damage_table_page(f, "settings");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path file = dir / "databases" / "vexora_studio.db";
    ASSERT_OK(db::run_global_migrations(file));
    ASSERT_NO_FATAL_FAILURE(fill_library(file));
    c.damage(file);

    db::GlobalDatabaseStart start;
    ASSERT_OK(db::run_global_migrations(file, {}, &start));
    ASSERT_TRUE(start.salvage.has_value());
    auto conn = test::open_db(file);
    EXPECT_EQ(test::one(conn, "SELECT COUNT(*) FROM project"), "0");
    EXPECT_EQ(test::one(conn, "SELECT COUNT(*) FROM research_sessions"), "3");
    if (std::string_view(c.name).find("settings") == std::string_view::npos) continue;
    // Nothing of the settings came, and no row of another table stands in for them.
    EXPECT_EQ(start.salvage->carried("settings"), 0);
    EXPECT_EQ(test::one(conn, "SELECT COUNT(*) FROM settings WHERE fx_client_url IS NOT NULL OR "
                              "custom_ai_provider_url IS NOT NULL"),
              "0");
    ASSERT_TRUE(start.notice.has_value());
    EXPECT_EQ(start.notice->find("the settings"), std::string::npos) << *start.notice;
  }
}

// A row that reads but that the new schema refuses is left out once and told so; its table, whose
// every page read, is not told as damaged.
TEST(DamagedGlobalDatabase, ARefusedRowIsCountedOnceAndItsTableIsNotToldAsDamaged) {
  test::TempDir dir;
  const fs::path file = dir / "databases" / "vexora_studio.db";
  ASSERT_OK(db::run_global_migrations(file));
  ASSERT_NO_FATAL_FAILURE(fill(file));
  {
    auto conn = test::open_db(file);
    test::must(conn,
               "PRAGMA ignore_check_constraints = 1;"
               "INSERT INTO research_steps (id, session_id, sequence_number, step_type, "
               "content_json, created_at) VALUES ('odd', 's1', 100, 'nothing known', '{}', "
               "'2025-06-01 10:00:00');");
  }
  // Only an index lost a page: every row of every table reads.
  test::damage_table_page(file, "ix_research_steps_session_id");

  db::GlobalDatabaseStart start;
  ASSERT_OK(db::run_global_migrations(file, {}, &start));
  ASSERT_TRUE(start.salvage.has_value());
  ASSERT_TRUE(start.notice.has_value());
  for (const auto& t : start.salvage->tables) {
    if (t.table != "research_steps") continue;
    EXPECT_EQ(t.refused, 1);
    EXPECT_EQ(t.carried, 300);
    EXPECT_EQ(t.unreadable, 0);
  }
  EXPECT_NE(start.notice->find("3 sessions, 300 steps, 1 project and 0 artifacts (304 rows in "
                               "all); 1 row that read but could not be carried was left out."),
            std::string::npos)
      << *start.notice;
  EXPECT_EQ(start.notice->find("unreadable"), std::string::npos) << *start.notice;
  auto conn = test::open_db(file);
  EXPECT_EQ(test::one(conn, "SELECT COUNT(*) FROM research_steps"), "300");
}

// A session as the agent leaves its steps: the question (naming its uploads), the agent's turns
// and the step that ended it.
void add_session_steps(db::Connection& conn, const std::string& session,
                       const std::string& question, const std::vector<std::string>& uploads,
                       const std::string& last_type, const nlohmann::json& last) {
  const nlohmann::json human = {
      {"content_type", "human"}, {"text", question},
      {"hidden", false},         {"uploaded_files", uploads},
      {"source", "typed"},       {"skill_expansions", nlohmann::json::array()}};
  const nlohmann::json assistant = {
      {"content_type", "assistant"}, {"text", "Looking."}, {"parsed", nlohmann::json::array()}};
  const std::vector<std::pair<std::string, nlohmann::json>> steps = {
      {"human", human}, {"assistant", assistant}, {last_type, last}};
  for (size_t n = 0; n < steps.size(); ++n) {
    ASSERT_OK(conn.execute(
        "INSERT INTO research_steps (id, session_id, sequence_number, step_type, content_json, "
        "created_at) VALUES (?, ?, ?, ?, ?, ?)",
        {fmt::format("{}-{}", session, n), session, static_cast<int64_t>(n), steps[n].first,
         steps[n].second.dump(), fmt::format("2025-06-0{} 10:00:00", n + 1)}));
  }
}

// A session whose row is lost comes back in the project its records name: that of its artifacts,
// else that of the uploads folder holding its files, else a new one shared with the others that
// tell none. It asks its own question and stands where its last step left it; a project whose
// row went too comes back under its own id, so that its folder is its own again.
TEST(DamagedGlobalDatabase, ASessionWhoseRowIsLostComesBackInTheProjectItsRecordsName) {
  test::TempDir dir;
  const fs::path file = dir / "databases" / "vexora_studio.db";
  ASSERT_OK(db::run_global_migrations(file));
  const std::string p1 = "00000000-0000-4000-8000-0000000000a1";
  const std::string p2 = "00000000-0000-4000-8000-0000000000a2";
  fs::create_directories(dir / "projects" / p1 / "uploads");
  std::ofstream(dir / "projects" / p1 / "uploads" / "sales.csv") << "month,total\n";
  fs::create_directories(dir / "projects" / p2 / "uploads");
  {
    auto conn = test::open_db(file);
    test::must(conn, "BEGIN;");
    for (const auto& [id, name] : {std::pair{p1, "Sales"}, std::pair{p2, "Stock"}}) {
      ASSERT_OK(conn.execute(
          "INSERT INTO research_projects (id, name, created_at, updated_at) VALUES (?, ?, "
          "'2025-06-01 10:00:00', '2025-06-01 10:00:00')",
          {std::string(id), std::string(name)}));
    }
    for (const auto& [session, project] :
         {std::pair{"chart", p1}, std::pair{"ask", p1}, std::pair{"alone", p2}}) {
      ASSERT_OK(conn.execute(
          "INSERT INTO research_sessions (id, prompt, status, project_id, name, created_at, "
          "updated_at) VALUES (?, 'lost', 'done', ?, 'lost', '2025-06-01 10:00:00', "
          "'2025-06-01 10:00:00')",
          {std::string(session), std::string(project)}));
    }
    ASSERT_NO_FATAL_FAILURE(add_session_steps(
        conn, "chart", "Chart the sales", {}, "system",
        {{"content_type", "system"}, {"event", "done"}, {"title", "Analysis complete"}}));
    ASSERT_NO_FATAL_FAILURE(add_session_steps(
        conn, "ask", "Which month sold best?", {"sales.csv"}, "assistant",
        {{"content_type", "assistant"},
         {"text", "<ask_user>Which year?</ask_user>"},
         {"parsed", {{{"type", "ask_user"}, {"questions", nlohmann::json::array()}}}}}));
    ASSERT_NO_FATAL_FAILURE(
        add_session_steps(conn, "alone", "Count the stock", {}, "result",
                          {{"content_type", "result_execute_python"}, {"status", "success"}}));
    test::must(conn, fmt::format("INSERT INTO project_artifacts (id, project_id, path, created_at) "
                                 "VALUES ('a1', '{}', 'chart.py', '2025-06-01 10:00:00');"
                                 "INSERT INTO project_artifact_versions (id, artifact_id, "
                                 "session_id, created_at) VALUES ('v1', 'a1', 'chart', "
                                 "'2025-06-01 10:00:00');",
                                 p1));
    test::must(conn, "COMMIT;");
  }
  // Both tables fit on a page each.
  test::damage_table_page(file, "research_sessions");
  test::damage_table_page(file, "research_projects");

  db::GlobalDatabaseStart start;
  ASSERT_OK(db::run_global_migrations(file, {}, &start));
  ASSERT_TRUE(start.notice);
  EXPECT_NE(start.notice->find("3 sessions whose own rows could not be read are listed as "
                               "\"Recovered session\""),
            std::string::npos)
      << *start.notice;
  EXPECT_NE(start.notice->find("1 such row whose project no record names is in a new project"),
            std::string::npos)
      << *start.notice;
  auto conn = test::open_db(file);
  auto row = [&](const std::string& session) {
    return test::one(conn, fmt::format("SELECT prompt, status, name, created_at, updated_at FROM "
                                       "research_sessions WHERE id = '{}'",
                                       session));
  };
  EXPECT_EQ(row("chart"),
            "Chart the sales|done|Recovered session|2025-06-01 10:00:00|2025-06-03 10:00:00");
  EXPECT_EQ(row("ask"),
            "Which month sold best?|waiting_for_answer|Recovered session|"
            "2025-06-01 10:00:00|2025-06-03 10:00:00");
  EXPECT_EQ(
      row("alone"),
      "Count the stock|interrupted|Recovered session|2025-06-01 10:00:00|2025-06-03 10:00:00");
  EXPECT_EQ(test::one(conn, "SELECT project_id FROM research_sessions WHERE id = 'chart'"), p1);
  EXPECT_EQ(test::one(conn, "SELECT project_id FROM research_sessions WHERE id = 'ask'"), p1);
  const std::string unnamed =
      test::one(conn, "SELECT project_id FROM research_sessions WHERE id = 'alone'");
  EXPECT_NE(unnamed, p1);
  EXPECT_NE(unnamed, "NULL");
  EXPECT_EQ(test::rows(
                conn, "SELECT id, name FROM research_projects ORDER BY id = '" + unnamed + "', id"),
            (std::vector<std::string>{p1 + "|Recovered project", p2 + "|Recovered project",
                                      unnamed + "|Recovered project"}));
  EXPECT_TRUE(
      test::rows(conn, "SELECT id FROM research_sessions WHERE project_id IS NULL").empty());
  EXPECT_TRUE(test::rows(conn, "PRAGMA foreign_key_check").empty());
  auto sessions = db::load_sessions(conn, {});
  EXPECT_TRUE(sessions.has_value()) << sessions.error().message;
}

// The artifacts of a project and their history: each artifact's versions, each version's event
// (naming the step that wrote the file) and output. Enough versions that their table spans pages.
void fill_artifacts(const fs::path& file, int artifacts, int versions_each) {
  auto conn = test::open_db(file);
  test::must(conn, "BEGIN;");
  test::must(conn,
             "INSERT INTO research_projects (id, name, created_at, updated_at) VALUES "
             "('p1', 'Sales', '2025-06-01 10:00:00', '2025-06-01 10:00:00');"
             "INSERT INTO research_sessions (id, prompt, status, project_id, created_at, "
             "updated_at) VALUES ('s1', 'Look', 'done', 'p1', '2025-06-01 10:00:00', "
             "'2025-06-01 10:00:00');");
  int64_t step = 0;
  for (int a = 0; a < artifacts; ++a) {
    const std::string artifact = fmt::format("a{}", a);
    const std::string path = fmt::format("chart_{}.py", a);
    ASSERT_OK(conn.execute(
        "INSERT INTO project_artifacts (id, project_id, path, created_at) VALUES (?, 'p1', ?, "
        "'2025-06-01 10:00:00')",
        {artifact, path}));
    for (int v = 1; v <= versions_each; ++v) {
      const std::string version = fmt::format("{}-v{}", artifact, v);
      const std::string step_id = fmt::format("s1-{}", step);
      ASSERT_OK(conn.execute(
          "INSERT INTO research_steps (id, session_id, sequence_number, step_type, content_json, "
          "created_at) VALUES (?, 's1', ?, ?, ?, '2025-06-01 10:00:00')",
          {step_id, step, std::string(step == 0 ? "human" : "result"),
           nlohmann::json({{"content_type", "result_execute_python"},
                           {"filename", path},
                           {"version", v},
                           {"status", "success"}})
               .dump()}));
      ++step;
      ASSERT_OK(conn.execute(
          "INSERT INTO project_artifact_versions (id, artifact_id, session_id, code, created_at) "
          "VALUES (?, ?, 's1', ?, '2025-06-01 10:00:00')",
          {version, artifact, std::string(600, static_cast<char>('a' + v % 26))}));
      ASSERT_OK(conn.execute(
          "INSERT INTO artifact_version_events (id, artifact_id, version_number, version_id, "
          "session_id, step_id, change_type, created_at) VALUES (?, ?, ?, ?, 's1', ?, "
          "'agent_generated', '2025-06-01 10:00:00')",
          {"e-" + version, artifact, int64_t{v}, version, step_id}));
      ASSERT_OK(conn.execute(
          "INSERT INTO project_artifact_outputs (id, artifact_version_id, status, created_at) "
          "VALUES (?, ?, 'success', '2025-06-01 10:00:00')",
          {"o-" + version, version}));
    }
  }
  test::must(conn, "COMMIT;");
}

// What a lost artifact or version row held is told by the rows beneath it, which all come back:
// the artifact stands in its project under the path its steps wrote, the version under its
// artifact.
TEST(DamagedGlobalDatabase, TheHistoryOfALostArtifactOrVersionRowComesBackUnderAPlaceholder) {
  struct Case {
    const char* name;
    int artifacts, versions_each;
    std::string (*damage)(const fs::path&, std::string_view);
    const char* where;
    const char* table;
    // The rows themselves are lost and placeholders stand in; where only the schema row naming
    // their table is lost, its pages still give them back.
    bool stand_ins;
  };
  for (const Case c : {Case{"the artifacts' page", 3, 4, &test::damage_table_page,
                            "project_artifacts", "project_artifacts", true},
                       Case{"the artifacts' schema row", 3, 4, &test::damage_schema_page_holding,
                            "CREATE TABLE project_artifacts", "project_artifacts", false},
                       Case{"a leaf of the versions", 2, 40, &test::damage_leaf_page,
                            "project_artifact_versions", "project_artifact_versions", true}}) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path file = dir / "databases" / "vexora_studio.db";
    ASSERT_OK(db::run_global_migrations(file));
    ASSERT_NO_FATAL_FAILURE(fill_artifacts(file, c.artifacts, c.versions_each));
    const std::string history =
        "SELECT e.id, e.artifact_id, e.version_number, e.version_id, o.id, a.project_id, a.path "
        "FROM artifact_version_events e JOIN project_artifact_outputs o ON o.artifact_version_id "
        "= e.version_id JOIN project_artifact_versions v ON v.id = e.version_id JOIN "
        "project_artifacts a ON a.id = v.artifact_id ORDER BY e.id";
    std::vector<std::string> before;
    {
      auto conn = test::open_db(file);
      before = test::rows(conn, history);
    }
    ASSERT_EQ(before.size(), static_cast<size_t>(c.artifacts * c.versions_each));
    c.damage(file, c.where);

    db::GlobalDatabaseStart start;
    ASSERT_OK(db::run_global_migrations(file, {}, &start));
    ASSERT_TRUE(start.salvage);
    EXPECT_EQ(start.salvage->placeholders(c.table) > 0, c.stand_ins);
    auto conn = test::open_db(file);
    EXPECT_EQ(test::rows(conn, history), before);
    EXPECT_TRUE(test::rows(conn, "PRAGMA foreign_key_check").empty());
    auto listed = db::load_project_artifact_list(conn, "p1", {});
    ASSERT_TRUE(listed.has_value()) << listed.error().message;
    EXPECT_EQ(listed->size(), static_cast<size_t>(c.artifacts));
  }
}

}  // namespace
}  // namespace kestrin
