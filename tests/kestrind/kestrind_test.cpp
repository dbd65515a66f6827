#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "db/paths.hpp"
#include "db/sqlite.hpp"
#include "db/temp_dir.hpp"

namespace kestrin {
namespace {

using testing::TempDir;

struct Run {
  int code = -1;
  std::string out;
  std::string err;
};

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs the real executable with exactly the given environment, output captured in files.
Run run_kestrind(const TempDir& scratch, std::vector<std::string> args,
                 std::vector<std::string> env) {
  std::string exe = std::string(KESTRIN_BIN_DIR) + "/kestrind";
  auto out = scratch / "stdout.txt";
  auto err = scratch / "stderr.txt";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  args.insert(args.begin(), exe);
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  Run r;
  int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return r;
  int status = 0;
  waitpid(pid, &status, 0);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = slurp(out);
  r.err = slurp(err);
  return r;
}

TEST(Kestrind, MigratesTheDataFolderAndIsIdempotent) {
  TempDir scratch;
  auto app = scratch / "app data";
  std::filesystem::create_directories(app / "databases/projects/p1");
  std::filesystem::create_directories(app / "databases/projects/p2");
  std::ofstream(app / "databases/projects/p2/project.db") << "not a database";

  for (int round = 0; round < 2; ++round) {
    auto r = run_kestrind(scratch, {"--app-data", app.string()}, {});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Global database migrated"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Project databases migrated: 1 (1 errors)"), std::string::npos) << r.out;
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
  auto r = run_kestrind(scratch, {}, {"XDG_DATA_HOME=" + xdg.string(), "HOME=/nonexistent"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(std::filesystem::exists(xdg / "com.vexora.studio/databases/vexora_studio.db"));

  // A relative XDG_DATA_HOME is ignored in favour of HOME/.local/share.
  auto home = scratch / "home";
  r = run_kestrind(scratch, {}, {"XDG_DATA_HOME=relative", "HOME=" + home.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(std::filesystem::exists(home / ".local/share/com.vexora.studio/databases"));

  r = run_kestrind(scratch, {}, {});
  EXPECT_NE(r.code, 0);
}

TEST(Kestrind, ErrorsExitNonZeroWithTheDisplayText) {
  TempDir scratch;
  // The databases folder cannot be made: a plain file holds its name.
  std::filesystem::create_directories(scratch / "blocked");
  std::ofstream(scratch / "blocked/databases") << "x";
  auto r = run_kestrind(scratch, {"--app-data", (scratch / "blocked").string()}, {});
  EXPECT_NE(r.code, 0);
  EXPECT_NE(r.err.find("Path error: Failed to create directory: "), std::string::npos) << r.err;

  std::filesystem::create_directories(scratch / "bad/databases");
  std::ofstream(scratch / "bad/databases/vexora_studio.db") << std::string(2048, 'z');
  r = run_kestrind(scratch, {"--app-data", (scratch / "bad").string()}, {});
  EXPECT_NE(r.code, 0);
  EXPECT_NE(r.err.find("Connection error: Failed to set WAL mode: file is not a database"),
            std::string::npos)
      << r.err;

  r = run_kestrind(scratch, {"--bogus"}, {});
  EXPECT_NE(r.code, 0);
  EXPECT_NE(r.err.find("unknown argument: --bogus"), std::string::npos);
  r = run_kestrind(scratch, {"--app-data"}, {});
  EXPECT_NE(r.code, 0);

  r = run_kestrind(scratch, {"--help"}, {});
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("--app-data DIR"), std::string::npos);
}

}  // namespace
}  // namespace kestrin
