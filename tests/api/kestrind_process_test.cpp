// The executable as the desktop shell or a user runs it: a real child process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/http_client.hpp"
#include "support/run_kestrind.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace kestrin::api {
namespace {

using kestrin::test::slurp_file;
using kestrin::test::TempDir;

pid_t spawn(std::vector<std::string> args, const std::filesystem::path& out,
            const std::filesystem::path& err) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

// The exit status, or -1 when the process is still running after `limit` (it is then killed).
int wait_exit(pid_t pid, std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

// Bounds for a loaded machine: every wait returns as soon as its event happens, so only a hung
// process ever waits this long.
constexpr std::chrono::seconds kLimit{60};

std::optional<uint16_t> wait_listening(const std::filesystem::path& out) {
  const std::string prefix = "listening on http://127.0.0.1:";
  auto until = std::chrono::steady_clock::now() + kLimit;
  while (std::chrono::steady_clock::now() < until) {
    std::string text = slurp_file(out);
    if (text.starts_with(prefix) && text.ends_with("\n")) {
      return static_cast<uint16_t>(std::stoi(text.substr(prefix.size())));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

const std::string kExe = std::string(KESTRIN_BIN_DIR) + "/kestrind";

// Each stop signal ends the backend cleanly, saying which it was: its address file goes with it.
// A terminal's SIGHUP counts as SIGTERM, unless the backend was started to outlive its terminal.
TEST(KestrindProcess, ServesUntilSignalledSaysWhyAndStopsCleanly) {
  struct Case {
    int signal;
    bool nohup;
    std::string said;  // empty: the signal does not stop it
  };
  const Case cases[] = {
      {SIGTERM, false, "kestrind: signal 15 (SIGTERM) received; stopping.\n"},
      {SIGINT, false, "kestrind: signal 2 (SIGINT) received; stopping.\n"},
      {SIGHUP, false, "kestrind: signal 1 (SIGHUP) received; stopping.\n"},
      {SIGHUP, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.said.empty() ? "SIGHUP under nohup" : c.said);
    TempDir dir;
    std::vector<std::string> args = {kExe, "--app-data", (dir / "app").string(), "--http-port",
                                     "0"};
    if (c.nohup) args.insert(args.begin(), "nohup");
    pid_t pid = spawn(args, dir / "out", dir / "err");
    ASSERT_GT(pid, 0);
    auto port = wait_listening(dir / "out");
    ASSERT_TRUE(port) << slurp_file(dir / "err");
    EXPECT_EQ(kestrin::test::request(*port, "GET", "/health").body,
              R"({"service":"kestrin-http","status":"ok"})");
    const auto address_file = dir / "app" / ".http-address";
    EXPECT_TRUE(std::filesystem::exists(address_file));
    kill(pid, c.signal);
    if (c.said.empty()) {
      // Still serving after the signal had time to arrive; a SIGTERM then ends it.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_EQ(kestrin::test::request(*port, "GET", "/health").status, 200);
      kill(pid, SIGTERM);
    }
    EXPECT_EQ(wait_exit(pid, kLimit), 0) << slurp_file(dir / "err");
    EXPECT_EQ(slurp_file(dir / "out"),
              "listening on http://127.0.0.1:" + std::to_string(*port) + "\n");
    const std::string err = slurp_file(dir / "err");
    EXPECT_NE(err.find("No parent PID provided, skipping parent monitoring"), std::string::npos);
    const std::string said =
        c.said.empty() ? "kestrind: signal 15 (SIGTERM) received; stopping.\n" : c.said;
    EXPECT_NE(err.find(said), std::string::npos) << err;
    EXPECT_EQ(err.find("received; stopping."), err.rfind("received; stopping.")) << err;
    EXPECT_FALSE(std::filesystem::exists(address_file));
  }
}

TEST(KestrindProcess, EndsOnceItsParentIsGone) {
  TempDir dir;
  pid_t parent = spawn({"sleep", "1"}, dir / "sleep-out", dir / "sleep-err");
  ASSERT_GT(parent, 0);
  pid_t pid = spawn({kExe, "--app-data", (dir / "app").string(), "--http-port", "0", "--parent-pid",
                     std::to_string(parent)},
                    dir / "out", dir / "err");
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(wait_listening(dir / "out")) << slurp_file(dir / "err");
  EXPECT_EQ(wait_exit(parent, kLimit), 0);
  // First check 5 s after the start, then every 5 s.
  EXPECT_EQ(wait_exit(pid, kLimit), 0);
  std::string err = slurp_file(dir / "err");
  std::string id = std::to_string(parent);
  EXPECT_NE(err.find("Starting parent process monitoring for PID: " + id + "\n"), std::string::npos)
      << err;
  EXPECT_NE(err.find("Parent process " + id + " no longer exists, shutting down...\n"),
            std::string::npos)
      << err;
}

TEST(KestrindProcess, KeepsServingWhenTheReaderOfItsLogGoesAway) {
  TempDir dir;
  int log_pipe[2];
  ASSERT_EQ(pipe2(log_pipe, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  std::string out = (dir / "out").string();
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, log_pipe[1], 2);
  // Started the way a shell starts it, whatever this test process does with SIGPIPE.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  std::vector<std::string> args = {kExe, "--app-data", (dir / "app").string(), "--http-port", "0"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  close(log_pipe[1]);
  ASSERT_EQ(rc, 0);
  auto port = wait_listening(dir / "out");
  ASSERT_TRUE(port);
  close(log_pipe[0]);  // whoever read the log has gone

  // Both requests write log lines.
  for (int i = 0; i < 2; ++i) {
    int status = 0;
    try {
      status = kestrin::test::request(*port, "POST", "/api/ai-provider/save",
                                      {{"Content-Type", "application/json"}}, "{}")
                   .status;
    } catch (...) {
    }
    EXPECT_EQ(status, 200);
  }
  kill(pid, SIGTERM);
  EXPECT_EQ(wait_exit(pid, kLimit), 0);
}

TEST(KestrindProcess, RefusesBadOptions) {
  TempDir dir;
  const std::vector<std::vector<std::string>> cases = {
      {"--parent-pid", "0"},    {"--parent-pid", "2147483648"},  {"--parent-pid", "-1"},
      {"--http-port", "65536"}, {"--install-kind", "sometimes"}, {"--bogus"},
      {"--allowed-origin"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {kExe, "--app-data", (dir / "app").string()};
    args.insert(args.end(), c.begin(), c.end());
    SCOPED_TRACE(c[0]);
    pid_t pid = spawn(args, dir / "out", dir / "err");
    ASSERT_GT(pid, 0);
    EXPECT_EQ(wait_exit(pid, kLimit), 1);
    EXPECT_EQ(slurp_file(dir / "out").find("listening"), std::string::npos);
    EXPECT_NE(slurp_file(dir / "err").find("kestrind: "), std::string::npos);
  }
}

}  // namespace
}  // namespace kestrin::api
