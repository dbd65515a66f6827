/*
 * Runs the real kestrind executable on scratch data folders and judges it from outside, by its
 * exit code, its output and the files it leaves. Starts that are to end by themselves go through
 * run_kestrind, which gives the code and both outputs; tests that need a serving process hold a
 * Running, whose port is checked against 0 before anything else is asked of it. Each test has its
 * own TempDir, so none depends on what another left, while several starts within one test share a
 * folder on purpose.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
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

// One project folder is empty and gets its database; the other holds a file that is no database.
// The bad one is counted and named in standard error, yet the start still exits 0.
TEST(Kestrind, MigratesTheDataFolderAndIsIdempotent) {
  TempDir scratch;
  auto app = scratch / "app data";
  std::filesystem::create_directories(app / "databases/projects/p1");
  std::filesystem::create_directories(app / "databases/projects/p2");
  std::ofstream(app / "databases/projects/p2/project.db") << "not a database";

  // Both rounds expect the same counts: p1 counts as migrated again when its database is already
  // there, and p2 fails again.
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
  // Counted after the second round, so it also shows that a repeated start adds no record of its
  // own.
  EXPECT_EQ(st->get_int64(0), 28);
  EXPECT_TRUE(std::filesystem::exists(app / "databases/projects/p1/project.db"));
}

TEST(Kestrind, WithoutASidecarFolderUvIsTakenFromBesideItThenFromThePinnedToolsFolder) {
  TempDir scratch;
  const auto app = scratch / "app data";
  // A fresh machine: no uv on PATH.
  std::filesystem::create_directories(scratch / "empty");
  // PATH names an empty folder, so a uv installed on the machine running the test cannot be the
  // one found.
  const std::vector<std::string> env = {"PATH=" + (scratch / "empty").string()};
  ASSERT_TRUE(std::filesystem::exists(KESTRIN_UV_PROGRAM)) << "run scripts/install-uv.sh";

  auto r = run_kestrind(scratch.path(), {"--app-data", app.string()}, env);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("Using uv at " + std::string(KESTRIN_UV_PROGRAM) + " (pinned tools folder)"),
            std::string::npos)
      << r.err;

  // An installed layout: uv ships beside the executable, and that one wins.
  const auto installed = scratch / "installed";
  std::filesystem::create_directories(installed);
  // The executable is copied so that a uv can be put beside it without touching the build's own
  // folder.
  std::filesystem::copy_file(std::string(KESTRIN_BIN_DIR) + "/kestrind", installed / "kestrind");
  std::ofstream(installed / "uv") << "#!/bin/sh\nexit 0\n";
  std::filesystem::permissions(installed / "uv", std::filesystem::perms::owner_all);
  // Same data folder and environment as before; only the place of the executable differs. The
  // pinned uv still exists, so this shows which of the two is preferred.
  r = run_kestrind(scratch.path(), {"--app-data", app.string()}, env,
                   (installed / "kestrind").string());
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("Using uv at " + (installed / "uv").string() + " (beside kestrind)"),
            std::string::npos)
      << r.err;
}

TEST(Kestrind, DefaultFolderFollowsXdgRules) {
  TempDir scratch;
  auto xdg = scratch / "xdg";
  // HOME names a folder that does not exist, so the database can only have come from
  // XDG_DATA_HOME.
  auto r = run_kestrind(scratch.path(), {}, {"XDG_DATA_HOME=" + xdg.string(), "HOME=/nonexistent"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(std::filesystem::exists(xdg / "com.vexora.studio/databases/vexora_studio.db"));

  // A relative XDG_DATA_HOME is ignored in favour of HOME/.local/share.
  auto home = scratch / "home";
  r = run_kestrind(scratch.path(), {}, {"XDG_DATA_HOME=relative", "HOME=" + home.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(std::filesystem::exists(home / ".local/share/com.vexora.studio/databases"));

  // With neither variable given there is nothing to derive a folder from, and the start must fail
  // rather than choose one.
  r = run_kestrind(scratch.path(), {}, {});
  EXPECT_NE(r.code, 0);
}

// Covers a blocked folder, a database that cannot be set up, and bad arguments; each must give a
// non-zero code, and --help, the one good case, 0.
TEST(Kestrind, ErrorsExitNonZeroWithTheDisplayText) {
  TempDir scratch;
  // The databases folder cannot be made: a plain file holds its name.
  std::filesystem::create_directories(scratch / "blocked");
  std::ofstream(scratch / "blocked/databases") << "x";
  auto r = run_kestrind(scratch.path(), {"--app-data", (scratch / "blocked").string()}, {});
  EXPECT_NE(r.code, 0);
  EXPECT_NE(r.err.find("Path error: Failed to create directory: "), std::string::npos) << r.err;

  // A folder where the database's log belongs: the log cannot be made.
  std::filesystem::create_directories(scratch / "bad/databases/vexora_studio.db-wal");
  // SQLite takes an empty file for an empty database, so opening it succeeds and the failure comes
  // at the switch to WAL mode.
  std::ofstream(scratch / "bad/databases/vexora_studio.db").flush();
  r = run_kestrind(scratch.path(), {"--app-data", (scratch / "bad").string()}, {});
  EXPECT_NE(r.code, 0);
  EXPECT_NE(r.err.find("Connection error: Failed to set WAL mode: disk I/O error ("),
            std::string::npos)
      << r.err;

  r = run_kestrind(scratch.path(), {"--bogus"}, {});
  EXPECT_NE(r.code, 0);
  EXPECT_NE(r.err.find("unknown argument: --bogus"), std::string::npos);
  // An option given without its value is an error too, not a fall back to the default folder.
  r = run_kestrind(scratch.path(), {"--app-data"}, {});
  EXPECT_NE(r.code, 0);

  r = run_kestrind(scratch.path(), {"--help"}, {});
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("--app-data DIR"), std::string::npos);
}

using test::Running;

TEST(Kestrind, RaisesItsDescriptorLimitToTheHardLimit) {
  TempDir scratch;
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  // The backend starts with a soft limit of 256, so the hard limit must lie well above that for a
  // raise to show.
  if (lim.rlim_max < 512 || lim.rlim_max == RLIM_INFINITY) GTEST_SKIP() << "hard limit too low";
  // prlimit sets the limits and then executes the command in its own process, so backend.pid() is
  // kestrind's and its /proc entry shows the limits it set itself.
  Running backend(
      scratch.path(), {"--app-data", (scratch / "app").string()},
      {.wrapper = {"/usr/bin/prlimit", "--nofile=256:" + std::to_string(lim.rlim_max), "--"}});
  ASSERT_NE(backend.port(), 0);
  std::string limits = test::slurp_file("/proc/" + std::to_string(backend.pid()) + "/limits");
  std::string hard = std::to_string(lim.rlim_max);
  auto at = limits.find("Max open files");
  ASSERT_NE(at, std::string::npos) << limits;
  // After the label come the soft limit, the hard limit and the unit, padded with spaces: "256
  // 4096   files" would read as 256 and 4096.
  std::istringstream line(limits.substr(at + std::string_view("Max open files").size()));
  std::string soft_now, hard_now;
  line >> soft_now >> hard_now;
  EXPECT_EQ(soft_now, hard);
  // The hard limit must be as it was: the soft one is to be raised to it, not the two made to meet
  // lower down.
  EXPECT_EQ(hard_now, hard);
}

// A body too large for memory waits in the spool folder; when the backend is killed in the middle
// of one, the next start removes what it left.
TEST(Kestrind, TheNextStartRemovesSpoolFilesACrashLeft) {
  TempDir scratch;
  auto app = scratch / "app";
  auto spool = app / "spool";
  // Counts the upload files in the spool folder. The error code makes a folder that does not exist
  // yet count as 0 instead of throwing, which the polling below relies on.
  auto spool_files = [&] {
    size_t n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(spool, ec)) {
      n += e.path().filename().string().starts_with("kestrin-upload-");
    }
    return n;
  };
  {
    Running backend(scratch.path(), {"--app-data", app.string()});
    ASSERT_NE(backend.port(), 0);
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::socket socket(ioc);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), backend.port()});
    // The head promises 8 MiB and only 4 MiB follow, so the request stays unfinished and its spool
    // file is still in use when the kill comes.
    std::string head =
        "POST /api/ai-provider/test HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(backend.port()) +
        "\r\nContent-Type: application/json\r\nContent-Length: 8388608\r\n\r\n";
    boost::asio::write(socket, boost::asio::buffer(head));
    boost::asio::write(socket, boost::asio::buffer(std::string(4u << 20, ' ')));
    // Waits up to about 20 seconds, as the backend writes the file in its own time after the bytes
    // are sent.
    for (int i = 0; i < 2000 && spool_files() == 0; ++i) usleep(10'000);
    ASSERT_EQ(spool_files(), 1u);
    // SIGKILL cannot be caught, so the backend gets no chance to remove the file itself.
    backend.end(SIGKILL);
  }
  ASSERT_EQ(spool_files(), 1u);  // nobody removed it
  Running again(scratch.path(), {"--app-data", app.string()});
  ASSERT_NE(again.port(), 0);
  // Checked without waiting: the leftovers have to be gone by the time the new start has its port.
  EXPECT_EQ(spool_files(), 0u);
}

}  // namespace
}  // namespace kestrin
