// A test process stopped by a signal, as the test command stopped by its user stops it, leaves no
// backend it ran in the background (whose process group is its own) behind. And the tests' own
// check of whether a process group still runs, which such tests and the kill tests wait on.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.hpp"
#include "support/process_group.hpp"
#include "support/run_kestrind.hpp"
#include "support/temp_dir.hpp"
#include "support/text_files.hpp"

extern char** environ;

namespace kestrin {
namespace {

namespace fs = std::filesystem;

constexpr const char* kHoldIn = "KESTRIN_TEST_HOLD_BACKEND_IN";

// Run only as the child of the test below: starts a backend in the background, says its process
// id in the file the environment names, and waits to be stopped.
TEST(StoppedTestProcess, DISABLED_HoldsABackend) {
  const char* where = std::getenv(kHoldIn);
  if (where == nullptr) GTEST_SKIP() << "run by StoppedTestProcess.LeavesNoBackendBehind";
  const fs::path folder(where);
  test::Running backend(folder, {"--app-data", (folder / "app").string()});
  ASSERT_NE(backend.port(), 0);
  // Whole or not at all: the test reads it as soon as it is there.
  test::write_text(folder / "backend-pid.part", std::to_string(backend.pid()));
  fs::rename(folder / "backend-pid.part", folder / "backend-pid");
  std::this_thread::sleep_for(std::chrono::minutes(2));
}

TEST(StoppedTestProcess, LeavesNoBackendBehind) {
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    test::TempDir scratch("stopped-test");
    std::vector<std::string> args = {"/proc/self/exe", "--gtest_also_run_disabled_tests",
                                     "--gtest_filter=StoppedTestProcess.DISABLED_HoldsABackend"};
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back(std::string(kHoldIn) + "=" + scratch.path().string());
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), envp.data()), 0);
    pid_t backend = 0;
    ASSERT_TRUE(test::eventually(
        [&] {
          const std::string pid = test::slurp_file(scratch / "backend-pid");
          if (pid.empty()) return false;
          backend = static_cast<pid_t>(std::stol(pid));
          return true;
        },
        std::chrono::seconds(60)));
    ASSERT_TRUE(test::group_alive(static_cast<uint32_t>(backend)));
    ASSERT_EQ(::kill(child, sig), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    EXPECT_TRUE(
        test::eventually([&] { return !test::group_alive(static_cast<uint32_t>(backend)); }));
    if (test::group_alive(static_cast<uint32_t>(backend))) ::kill(-backend, SIGKILL);
  }
}

// A process of a group whose first thread has ended while another goes on still runs, as one that
// a kill is ending runs until its last thread has closed its files and let go of its locks; once
// that thread ends too, the process runs no more, reaped or not.
TEST(GroupAlive, AProcessRunsWhileAThreadOfItDoes) {
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setpgid(0, 0);
    ::close(gate[1]);
    std::thread([fd = gate[0]] {
      char c = 0;
      (void)!::read(fd, &c, 1);
      ::_exit(0);
    }).detach();
    // The first thread alone ends (pthread_exit would unwind through the test framework).
    ::syscall(SYS_exit, 0);
  }
  ::setpgid(child, child);
  ::close(gate[0]);
  const auto group = static_cast<uint32_t>(child);
  ASSERT_TRUE(test::eventually([&] {
    const auto stat = platform::read_process_stat(group);
    return stat && stat->state == 'Z';
  }));
  EXPECT_TRUE(test::group_alive(group));
  ::close(gate[1]);
  EXPECT_TRUE(test::eventually([&] { return !test::group_alive(group); }));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace kestrin
