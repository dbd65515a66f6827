// Groups that end with the process that started them, however it ends: a forked stand-in for the
// backend starts a real group (a shell and a sleep it started in the background) through a
// guarded registry and then dies by SIGKILL.
#include "platform/process_guardian.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/process.hpp"
#include "platform/process_info.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace kestrin::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::eventually;

struct Group {
  pid_t leader = 0;  // the shell
  pid_t member = 0;  // the sleep it started
};

enum class Crash { Alone, WithItsGuardian };

// Forks a process that starts a group through a registry guarded with records in `records`, then
// dies by SIGKILL (after killing its guardian, for WithItsGuardian).
Group crashed_owner(const fs::path& records, const fs::path& scratch, Crash crash) {
  const fs::path pids = scratch / "pids";
  fs::remove(pids);
  pid_t owner = ::fork();
  if (owner == 0) {
    auto guardian = ProcessGuardian::start(records);
    if (!guardian) ::_exit(2);
    const pid_t guardian_pid = (*guardian)->pid();
    ChildRegistry registry(std::move(*guardian));
    auto child = spawn_process(
        ProcessSpec{.argv = {"/bin/sh", "-c",
                             "sleep 1000 & echo $$ $! > '" + pids.string() + ".tmp' && mv '" +
                                 pids.string() + ".tmp' '" + pids.string() + "'; wait"},
                    .stdout_mode = Output::Discard,
                    .stderr_mode = Output::Discard},
        registry);
    if (!child) ::_exit(3);
    while (!fs::exists(pids)) std::this_thread::sleep_for(5ms);
    if (crash == Crash::WithItsGuardian) ::kill(guardian_pid, SIGKILL);
    ::kill(::getpid(), SIGKILL);
  }
  int status = 0;
  ::waitpid(owner, &status, 0);
  Group g;
  std::ifstream(pids) >> g.leader >> g.member;
  return g;
}

class ProcessGuardianTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (pid_t p : started_) ::kill(-p, SIGKILL);
  }
  Group crash(Crash how) {
    Group g = crashed_owner(records_, dir_.path(), how);
    if (g.leader > 0) started_.push_back(g.leader);
    return g;
  }
  bool alive(pid_t pid) { return process_exists(static_cast<uint32_t>(pid)); }
  // The record file of a group, wherever its owner's folder is.
  fs::path record_of(pid_t group) {
    for (const auto& owner : fs::directory_iterator(records_)) {
      if (fs::exists(owner.path() / std::to_string(group))) {
        return owner.path() / std::to_string(group);
      }
    }
    return {};
  }

  test::TempDir dir_{"guardian"};
  fs::path records_ = dir_ / "child-groups";
  std::vector<pid_t> started_;
};

TEST_F(ProcessGuardianTest, TheGuardianEndsTheWholeGroupWhenItsOwnerIsKilled) {
  Group g = crash(Crash::Alone);
  ASSERT_GT(g.member, 0);
  EXPECT_TRUE(eventually([&] { return !alive(g.leader) && !alive(g.member); }));
  // What the records still name is gone: a later start ends nothing.
  EXPECT_EQ(end_abandoned_groups(records_).ended, 0u);
  EXPECT_TRUE(fs::is_empty(records_));
}

TEST_F(ProcessGuardianTest, ALaterStartEndsOnlyGroupsWhoseLeaderIsStillTheRecordedProcess) {
  struct Case {
    const char* name;
    bool reused;  // the record names another process of the same id (another start time)
    size_t ended;
  };
  for (const Case& c : {Case{"still ours", false, 1}, Case{"id reused", true, 0}}) {
    SCOPED_TRACE(c.name);
    Group g = crash(Crash::WithItsGuardian);
    ASSERT_GT(g.member, 0);
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(alive(g.leader) && alive(g.member));
    const fs::path record = record_of(g.leader);
    ASSERT_FALSE(record.empty());
    if (c.reused) {
      auto st = read_process_stat(static_cast<uint32_t>(g.leader));
      ASSERT_TRUE(st);
      std::ofstream(record, std::ios::trunc) << st->start_time + 1 << "\n";
    }
    AbandonedGroups left = end_abandoned_groups(records_);
    EXPECT_EQ(left.ended, c.ended);
    if (c.reused) {
      std::this_thread::sleep_for(100ms);
      EXPECT_TRUE(alive(g.leader) && alive(g.member));
      ::kill(-g.leader, SIGKILL);
    }
    EXPECT_TRUE(eventually([&] { return !alive(g.leader) && !alive(g.member); }));
    EXPECT_TRUE(fs::is_empty(records_));
  }
}

TEST_F(ProcessGuardianTest, TheRecordsOfARunningOwnerAreLeftAloneAndGoWithItsGroups) {
  {
    auto guardian = ProcessGuardian::start(records_);
    ASSERT_TRUE(guardian);
    ChildRegistry registry(std::move(*guardian));
    pid_t pid = 0;
    {
      auto child = spawn_process(ProcessSpec{.argv = {"/bin/sleep", "1000"}}, registry);
      ASSERT_TRUE(child);
      pid = static_cast<pid_t>(child->pid());
      EXPECT_EQ(end_abandoned_groups(records_).ended, 0u);
      EXPECT_TRUE(alive(pid));
      EXPECT_FALSE(record_of(pid).empty());
    }  // the handle kills and reaps it
    EXPECT_TRUE(record_of(pid).empty());
  }
  EXPECT_TRUE(fs::is_empty(records_));
}

}  // namespace
}  // namespace kestrin::platform
