#include "db/recovery/damage.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include "db/paths.hpp"
#include "db/pool.hpp"
#include "db/recovery/salvage.hpp"
#include "migrations/support.hpp"
#include "support/damaged_db.hpp"
#include "support/db.hpp"
#include "support/temp_dir.hpp"

namespace kestrin::db::recovery {
namespace {

using test::TempDir;

// A database in write-ahead-log mode whose sessions table spans many pages.
void make_database(const std::filesystem::path& file) {
  auto conn = test::open_db(file);
  ASSERT_TRUE(
      conn.exec("PRAGMA journal_mode = WAL;"
                "CREATE TABLE research_sessions (id TEXT PRIMARY KEY, prompt TEXT);"
                "CREATE TABLE settings (id INTEGER PRIMARY KEY, value TEXT);"
                "INSERT INTO settings (value) VALUES ('kept');"));
  for (int i = 0; i < 400; ++i) {
    ASSERT_TRUE(conn.execute("INSERT INTO research_sessions VALUES (?, ?)",
                             {std::to_string(i), std::string(200, 'p')}));
  }
}

TEST(DatabaseCheck, FindsADamagedFileWithoutWritingToIt) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> damage;
    std::chrono::milliseconds time_limit;
    bool damaged;
    bool complete;
  };
  const Case cases[] = {
      {"sound", [](const auto&) {}, std::chrono::milliseconds(500), false, true},
      {"table page", [](const auto& f) { test::damage_table_page(f, "research_sessions"); },
       std::chrono::milliseconds(500), true, true},
      {"header", [](const auto& f) { test::damage_header(f); }, std::chrono::milliseconds(500),
       true, true},
      // Without time for the integrity check, only the header and the schema are read.
      {"table page, no time to read it",
       [](const auto& f) { test::damage_table_page(f, "research_sessions"); },
       std::chrono::milliseconds(0), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto file = dir / "vexora_studio.db";
    make_database(file);
    c.damage(file);
    const std::string before = test::file_bytes(file);

    DatabaseCheck check = check_database_file(file, {c.time_limit});
    EXPECT_EQ(check.damage.has_value(), c.damaged) << check.damage.value_or("");
    EXPECT_EQ(check.complete, c.complete);
    EXPECT_EQ(test::file_bytes(file), before);
  }
}

TEST(DatabaseCheck, AMissingFileIsSoundAndStaysMissing) {
  TempDir dir;
  const auto file = dir / "vexora_studio.db";
  DatabaseCheck check = check_database_file(file);
  EXPECT_FALSE(check.damage);
  EXPECT_FALSE(std::filesystem::exists(file));
}

// The check a start begins ahead of its database's start: what it found stands for the start's
// own check while the file and its log are the ones it read, and it is not begun at all while a
// setting aside is still to be finished.
TEST(CheckAhead, FindsWhatTheCheckFindsWhileTheFileIsTheOneItRead) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> before, after;
    bool stands;
    bool damaged;
  };
  const auto none = [](const fs::path&) {};
  const Case cases[] = {
      {"sound", none, none, true, false},
      {"damaged", [](const auto& f) { test::damage_table_page(f, "research_sessions"); }, none,
       true, true},
      // A sound file it read, a damaged one there now: it must not stand for that one.
      {"replaced after it read", none,
       [](const fs::path& f) {
         const fs::path other = f.parent_path() / "other.db";
         make_database(other);
         test::damage_table_page(other, "research_sessions");
         fs::rename(other, f);
       },
       false, false},
      {"a log written after it read", none,
       [](const fs::path& f) { std::ofstream(f.string() + "-wal", std::ios::binary) << "log"; },
       false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto file = dir / "vexora_studio.db";
    make_database(file);
    c.before(file);
    auto ahead = CheckAhead::begin(file);
    ASSERT_TRUE(ahead);
    ahead->wait();
    c.after(file);
    const auto found = ahead->take(file);
    ASSERT_EQ(found.has_value(), c.stands);
    if (found) {
      EXPECT_EQ(found->damage.has_value(), c.damaged) << found->damage.value_or("");
    }
  }
}

TEST(CheckAhead, IsNotBegunWhileASettingAsideIsPending) {
  TempDir dir;
  const auto file = dir / "vexora_studio.db";
  make_database(file);
  ASSERT_TRUE(CheckAhead::begin(file));
  std::filesystem::create_directories(dir / "damaged");
  std::ofstream(dir / "damaged" /
                ("vexora_studio-20261219-120000.db" + std::string(kSalvageMarkSuffix)));
  EXPECT_FALSE(CheckAhead::begin(file));
}

TEST(KeepDamagedFileAside, MovesTheFileAndWhatSqliteKeepsBesideItUnchanged) {
  TempDir dir;
  const auto file = dir / "vexora_studio.db";
  for (int round = 0; round < 2; ++round) {
    std::ofstream(file, std::ios::binary) << "pages " << round;
    std::ofstream(file.string() + "-wal", std::ios::binary) << "log " << round;
    std::ofstream(file.string() + "-shm", std::ios::binary) << "index " << round;
    auto kept = keep_damaged_file_aside(file);
    ASSERT_TRUE(kept) << kept.error().message();
    EXPECT_EQ(kept->parent_path(), dir / "damaged");
    EXPECT_EQ(kept->extension(), ".db");
    EXPECT_EQ(test::file_bytes(*kept), "pages " + std::to_string(round));
    EXPECT_EQ(test::file_bytes(kept->string() + "-wal"), "log " + std::to_string(round));
    EXPECT_EQ(test::file_bytes(kept->string() + "-shm"), "index " + std::to_string(round));
    for (auto suffix : {"", "-wal", "-shm"}) {
      EXPECT_FALSE(std::filesystem::exists(file.string() + suffix)) << suffix;
    }
  }
  // The second file, set aside within the same second or not, took a name of its own.
  size_t kept_files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir / "damaged")) {
    kept_files += e.path().extension() == ".db";
  }
  EXPECT_EQ(kept_files, 2u);
}

// The servers each keep a pool of the one database: damage that either meets closes both, so that
// neither goes on to open a new, empty file where the damaged one was.
TEST(DamageWatch, DamageOnePoolMeetsClosesEveryPoolOfThatFile) {
  TempDir dir;
  const auto file = dir / "vexora_studio.db";
  make_database(file);
  auto first = DbPool::build(db_uri(file), PoolSettings::global());
  auto second = DbPool::build(db_uri(file), PoolSettings::global());
  ASSERT_TRUE(first && second);
  test::damage_table_page(file, "research_sessions");

  {
    auto conn = first->get();
    ASSERT_TRUE(conn.has_value());
    EXPECT_FALSE(
        conn->get().execute("SELECT count(*) FROM research_sessions WHERE prompt > ''", {}));
  }
  ASSERT_TRUE(first->damage().has_value());
  EXPECT_EQ(second->damage(), first->damage());
  auto refused = second->get();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, *first->damage());
  EXPECT_FALSE(std::filesystem::exists(file));
}

// A connection checked out before the damage was met holds the file that was set aside; what it
// goes on to write must not land in the kept copy, which stays as it was found.
TEST(DamageWatch, AConnectionHeldAcrossTheDamageCommitsNothingIntoTheKeptCopy) {
  TempDir dir;
  const auto file = dir / "vexora_studio.db";
  make_database(file);
  auto pool = DbPool::build(db_uri(file), PoolSettings::global());
  ASSERT_TRUE(pool);
  auto held = pool->get();
  ASSERT_TRUE(held.has_value());
  ASSERT_TRUE(held->get().execute("SELECT count(*) FROM settings", {}));
  test::damage_table_page(file, "research_sessions");
  {
    auto other = pool->get();
    ASSERT_TRUE(other.has_value());
    EXPECT_FALSE(
        other->get().execute("SELECT count(*) FROM research_sessions WHERE prompt > ''", {}));
  }
  ASSERT_TRUE(pool->damage().has_value());
  std::vector<std::filesystem::path> kept;
  for (const auto& e : std::filesystem::directory_iterator(dir / "damaged")) {
    if (e.path().extension() == ".db") kept.push_back(e.path());
  }
  ASSERT_EQ(kept.size(), 1u);
  const std::string pages = test::file_bytes(kept[0]);
  const std::string log = test::file_bytes(kept[0].string() + "-wal");

  auto late = held->get().execute("INSERT INTO settings (value) VALUES ('late')", {});
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().message, *pool->damage());
  held = pool->get();  // gives the held one back
  EXPECT_EQ(test::file_bytes(kept[0]), pages);
  EXPECT_EQ(test::file_bytes(kept[0].string() + "-wal"), log);
}

// The salvage only reads the kept copy: a journal that a cut transaction left hot beside it is not
// rolled back into it, and what comes is what was committed, not what the cut transaction wrote.
TEST(Salvage, ReadsTheKeptCopyWithoutWritingToIt) {
  TempDir dir;
  const auto file = dir / "live.db";
  const auto kept = dir / "kept.db";
  constexpr const char* kSchema =
      "CREATE TABLE research_sessions (id TEXT PRIMARY KEY, prompt TEXT);"
      "CREATE TABLE settings (id INTEGER PRIMARY KEY, value TEXT);";
  {
    auto conn = test::open_db(file);
    ASSERT_TRUE(conn.exec("PRAGMA journal_mode = DELETE;"));
    ASSERT_TRUE(conn.exec(kSchema));
    ASSERT_TRUE(conn.exec("BEGIN;"));
    for (int i = 0; i < 400; ++i) {
      ASSERT_TRUE(conn.execute("INSERT INTO research_sessions VALUES (?, ?)",
                               {std::to_string(i), std::string(200, 'p')}));
    }
    ASSERT_TRUE(conn.exec("COMMIT;"));
    // A transaction that spilled its pages into the file, cut there.
    ASSERT_TRUE(
        conn.exec("PRAGMA cache_size = 1; BEGIN; UPDATE research_sessions SET prompt = "
                  "upper(prompt);"));
    ASSERT_TRUE(std::filesystem::exists(file.string() + "-journal"));
    std::filesystem::copy_file(file, kept);
    std::filesystem::copy_file(file.string() + "-journal", kept.string() + "-journal");
    ASSERT_TRUE(conn.exec("ROLLBACK;"));
  }
  const std::string pages = test::file_bytes(kept);
  const std::string journal = test::file_bytes(kept.string() + "-journal");
  auto into = test::open_db(dir / "new.db");
  ASSERT_TRUE(into.exec(kSchema));

  auto report = salvage_database(kept, into);
  ASSERT_TRUE(report.has_value()) << report.error().display();
  EXPECT_EQ(report->carried("research_sessions"), 400);
  EXPECT_EQ(test::one(into, "SELECT count(*) FROM research_sessions WHERE prompt = '" +
                                std::string(200, 'p') + "'"),
            "400");
  EXPECT_EQ(test::file_bytes(kept), pages);
  EXPECT_EQ(test::file_bytes(kept.string() + "-journal"), journal);
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    left.push_back(e.path().filename().string());
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"kept.db", "kept.db-journal", "live.db", "new.db"}));
}

// The soft limit on this process's open files, lowered to what it holds now for as long as it
// lives: the next file it opens fails with "Too many open files".
class NoMoreOpenFiles {
 public:
  NoMoreOpenFiles() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlim_t open = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      ++open;
    }
    rlimit lower = saved_;
    lower.rlim_cur = open - 1;  // the iterator's own descriptor is closed again
    ::setrlimit(RLIMIT_NOFILE, &lower);
  }
  ~NoMoreOpenFiles() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

// Only what SQLite finds in the file says that nothing of it reads; a file that cannot be opened
// now (too many open files, as a failing disk's read error) is to be tried again, not replaced.
TEST(Salvage, AFileThatCannotBeReadNowIsNoFileOfWhichNothingReads) {
  struct Case {
    const char* name;
    bool damage_every_page;
    SalvageError::Cause cause;
  };
  for (const Case c : {Case{"too many open files", false, SalvageError::Cause::NotReadNow},
                       Case{"no page that reads", true, SalvageError::Cause::Unreadable}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto kept = dir / "kept.db";
    make_database(kept);
    if (c.damage_every_page) test::damage_every_page(kept);
    auto into = test::open_db(dir / "new.db");
    ASSERT_TRUE(into.exec("CREATE TABLE research_sessions (id TEXT PRIMARY KEY, prompt TEXT);"));
    std::expected<SalvageReport, SalvageError> report;
    if (c.damage_every_page) {
      report = salvage_database(kept, into);
    } else {
      NoMoreOpenFiles limit;
      report = salvage_database(kept, into);
    }
    ASSERT_FALSE(report.has_value());
    EXPECT_EQ(report.error().cause, c.cause) << report.error().display();
  }
}

}  // namespace
}  // namespace kestrin::db::recovery
