#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "db/paths.hpp"
#include "db/sqlite.hpp"
#include "support/run_kestrind.hpp"
#include "support/temp_dir.hpp"

namespace kestrin {
namespace {

using test::TempDir;

using test::run_kestrind;

TEST(Kestrind, MigratesTheDataFolderAndIsIdempotent) {
  TempDir scratch;
  auto app = scratch / "app data";
  std::filesystem::create_directories(app / "databases/projects/p1");
  std::filesystem::create_directories(app / "databases/projects/p2");
  std::ofstream(app / "databases/projects/p2/project.db") << "not a database";

  for (int round = 0; round < 2; ++round) {
    auto r = run_kestrind(scratch.path(), {"--app-data", app.string()}, {});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("✓ Global database migrations completed successfully"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("✓ Migrated 1 project databases (1 errors"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Failed to migrate project p2"), std::string::npos) << r.err;
  }
  auto conn = db::Connection::open(db::db_uri(app / "databases/vexora_studio.db"));
  ASSERT_TRUE(conn);
  auto st = conn->prepare("SELECT COUNT(*) FROM kestrin_schema_migrations");
  ASSERT_TRUE(st && st->step().value());
  EXPECT_EQ(st->get_int64(0), 28);
  EXPECT_TRUE(std::filesystem::exists(app / "databases/projects/p1/project.db"));
}

TEST(Kestrind, DefaultFolderFollowsXdgRules) {
  TempDir scratch;
  auto xdg = scratch / "xdg";
  auto r = run_kestrind(scratch.path(), {}, {"XDG_DATA_HOME=" + xdg.string(), "HOME=/nonexistent"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(std::filesystem::exists(xdg / "com.vexora.studio/databases/vexora_studio.db"));

  // A relative XDG_DATA_HOME is ignored in favour of HOME/.local/share.
  auto home = scratch / "home";
  r = run_kestrind(scratch.path(), {}, {"XDG_DATA_HOME=relative", "HOME=" + home.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(std::filesystem::exists(home / ".local/share/com.vexora.studio/databases"));

  r = run_kestrind(scratch.path(), {}, {});
  EXPECT_NE(r.code, 0);
}

TEST(Kestrind, ErrorsExitNonZeroWithTheDisplayText) {
  TempDir scratch;
  // The databases folder cannot be made: a plain file holds its name.
  std::filesystem::create_directories(scratch / "blocked");
  std::ofstream(scratch / "blocked/databases") << "x";
  auto r = run_kestrind(scratch.path(), {"--app-data", (scratch / "blocked").string()}, {});
  EXPECT_NE(r.code, 0);
  EXPECT_NE(r.err.find("Path error: Failed to create directory: "), std::string::npos) << r.err;

  std::filesystem::create_directories(scratch / "bad/databases");
  std::ofstream(scratch / "bad/databases/vexora_studio.db") << std::string(2048, 'z');
  r = run_kestrind(scratch.path(), {"--app-data", (scratch / "bad").string()}, {});
  EXPECT_NE(r.code, 0);
  EXPECT_NE(r.err.find("Connection error: Failed to set WAL mode: file is not a database"),
            std::string::npos)
      << r.err;

  r = run_kestrind(scratch.path(), {"--bogus"}, {});
  EXPECT_NE(r.code, 0);
  EXPECT_NE(r.err.find("unknown argument: --bogus"), std::string::npos);
  r = run_kestrind(scratch.path(), {"--app-data"}, {});
  EXPECT_NE(r.code, 0);

  r = run_kestrind(scratch.path(), {"--help"}, {});
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("--app-data DIR"), std::string::npos);
}

}  // namespace
}  // namespace kestrin
