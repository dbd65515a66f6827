#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <thread>

#include "common/logging.hpp"
#include "platform/process.hpp"
#include "platform/process_info.hpp"
#include "process/process_mgmt.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace vexora_studio::platform::process_mgmt {
namespace {

namespace kp = kestrin::platform;
using kp::EndFailure;
using kp::ProcessEntry;

std::vector<uint32_t> read_pids(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<uint32_t> out;
  for (uint32_t pid; in >> pid;) out.push_back(pid);
  return out;
}

// The shell at exit: a script with a child and a grandchild below this process, and a program
// started for the user outside the tree. Everything in the tree ends, each process after its
// descendants; the outside program runs on.
TEST(ProcessTreeAtExit, EndsTheScriptAndItsChildrenButNotAProgramOutsideTheTree) {
  kestrin::test::TempDir dir("tree");
  const auto pids = dir.path();
  kp::ChildRegistry registry;
  kp::ProcessSpec spec;
  spec.argv = {
      "/bin/sh", "-c",
      "sleep 300 & echo $! > \"$1/a\"; "
      "/bin/sh -c 'sleep 300 & echo $! > \"$1/b\"; wait' inner \"$1\" & echo $! > \"$1/c\"; "
      "wait",
      "script", pids.string()};
  spec.stdout_mode = spec.stderr_mode = kp::Output::Discard;
  auto script = kp::spawn_detached(spec, registry);
  ASSERT_TRUE(script) << script.error().display();
  auto tree_pids = [&] {
    std::vector<uint32_t> out;
    for (const char* name : {"a", "b", "c"}) {
      auto one = read_pids(pids / name);
      if (one.size() == 1) out.push_back(one[0]);
    }
    return out;
  };
  ASSERT_TRUE(kestrin::test::eventually([&] { return tree_pids().size() == 3; }));
  auto outside = kp::start_outside_own_tree({"sleep", "300"}, kp::Environment::inherited());
  ASSERT_TRUE(outside) << outside.error().message();

  std::vector<uint32_t> ended;
  bool self_ended = false;
  ProcessOps ops;
  ops.end = [&](const ProcessEntry& e) {
    ended.push_back(e.pid);
    return kp::end_process(e);
  };
  ops.end_self = [&] { self_ended = true; };
  ASSERT_TRUE(kill_process_tree(kp::current_pid(), ops));
  EXPECT_TRUE(self_ended);

  std::vector<uint32_t> tree = tree_pids();  // sleep, inner sleep, inner shell
  tree.push_back(*script);
  for (uint32_t pid : tree) {
    EXPECT_TRUE(kestrin::test::eventually([&] { return !kp::process_exists(pid); })) << pid;
  }
  auto at = [&](uint32_t pid) {
    return std::find(ended.begin(), ended.end(), pid) - ended.begin();
  };
  EXPECT_LT(at(tree[1]), at(tree[2])) << "the inner shell after its sleep";
  EXPECT_LT(at(tree[2]), at(*script)) << "the script after the inner shell";
  EXPECT_LT(at(tree[0]), at(*script));
  EXPECT_EQ(at(*outside), static_cast<ptrdiff_t>(ended.size()));
  EXPECT_TRUE(kp::process_exists(*outside)) << "the program started for the user runs on";
  ::kill(static_cast<pid_t>(*outside), SIGKILL);
}

// A table of processes whose ids were reused: a process that started before its supposed parent
// is not walked into, parent ids that lead back to a visited process end the walk there, and a
// child that cannot be ended is logged and passed over.
TEST(ProcessTreeAtExit, SkipsReusedIdsAndCyclesAndGoesOnAfterAFailedChild) {
  const std::vector<ProcessEntry> table = {
      {100, 101, 50},  // the root; its parent id names its own child (a cycle)
      {101, 100, 50},  // child
      {102, 100, 40},  // started before the root: its parent was an earlier process 100
      {105, 101, 55},  // grandchild, which has gone by the time it is ended
      {106, 105, 60},  // great-grandchild
  };
  std::vector<uint32_t> ended;
  ProcessOps ops;
  ops.snapshot = [&] { return table; };
  ops.end = [&](const ProcessEntry& e) -> std::expected<void, EndFailure> {
    ended.push_back(e.pid);
    if (e.pid == 105) return std::unexpected(EndFailure::NotOpened);
    return {};
  };
  ops.end_self = [] { FAIL() << "not the own process"; };
  kestrin::log::CaptureSink logs;
  ASSERT_TRUE(kill_process_tree(100, ops));
  EXPECT_EQ(ended, (std::vector<uint32_t>{106, 105, 101, 100}));
  EXPECT_TRUE(logs.contains("Failed to kill child process 105: Failed to open process 105",
                            "vexora_studio_lib::platform::windows::process_mgmt"));

  ops.end = [](const ProcessEntry&) -> std::expected<void, EndFailure> {
    return std::unexpected(EndFailure::NotTerminated);
  };
  EXPECT_EQ(kill_process_tree(106, ops).error(), "Failed to terminate process 106");
  ops.snapshot = [] {
    return std::expected<std::vector<ProcessEntry>, std::error_code>(
        std::unexpected(std::make_error_code(std::errc::permission_denied)));
  };
  EXPECT_EQ(kill_process_tree(100, ops).error(), "Failed to create process snapshot");
}

// Starts a child, then goes through the run events up to the exit.
void exit_with_a_child(const std::filesystem::path& pid_file) {
  pid_t child = 0;
  char sleep_arg[] = "sleep";
  char secs[] = "300";
  char* argv[] = {sleep_arg, secs, nullptr};
  if (::posix_spawnp(&child, "sleep", nullptr, nullptr, argv, environ) != 0) std::_Exit(3);
  std::ofstream(pid_file) << child;
  terminate_own_process_tree(RunEvent::ExitRequested);
  terminate_own_process_tree(RunEvent::Other);
  terminate_own_process_tree(RunEvent::Exit);
  std::_Exit(4);
}

// Ends a child of its own (a real one) and exits with 0 on the exit event; other events do
// nothing; a failed walk exits with 1 and says why.
TEST(ProcessTreeAtExitDeathTest, ExitEventEndsTheProcessWithItsCodes) {
  // Forked where it stands, so that the child writes into this test's folder.
  GTEST_FLAG_SET(death_test_style, "fast");
  kestrin::test::TempDir dir("tree");
  const auto pid_file = dir / "child";
  EXPECT_EXIT(exit_with_a_child(pid_file), testing::ExitedWithCode(0), "");
  auto child = read_pids(pid_file);
  ASSERT_EQ(child.size(), 1u);
  EXPECT_TRUE(kestrin::test::eventually([&] { return !kp::process_exists(child[0]); }));

  ProcessOps broken;
  broken.snapshot = [] {
    return std::expected<std::vector<ProcessEntry>, std::error_code>(
        std::unexpected(std::make_error_code(std::errc::permission_denied)));
  };
  EXPECT_EXIT(terminate_own_process_tree(RunEvent::Exit, broken), testing::ExitedWithCode(1),
              "Failed to terminate process tree: Failed to create process snapshot");
}

}  // namespace
}  // namespace vexora_studio::platform::process_mgmt
