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

// How the group's member is started: beside the shell in its group, or out of it.
// Unmarked: in the group, the whole group without the backend's marker in its environment, as
// another program's processes would be.
enum class Member { InTheGroup, Unmarked, NewSession, DoubleForkNewSession };

// A shell that starts a sleep as `how` says, writes "<its pid> <the sleep's pid>" to `pids`
// and stays.
ProcessSpec group_spec(const fs::path& pids, Member how) {
  const std::string tmp = "'" + pids.string() + ".tmp'";
  const std::string done = "mv " + tmp + " '" + pids.string() + "'";
  std::string script;
  switch (how) {
    case Member::InTheGroup:
    case Member::Unmarked:
      script = "sleep 1000 & echo $$ $! > " + tmp + " && " + done + "; wait";
      break;
    case Member::NewSession:
      script = "setsid sleep 1000 & echo $$ $! > " + tmp + " && " + done + "; wait";
      break;
    case Member::DoubleForkNewSession:
      // The middle shell ends at once, so the sleep has neither its parent nor its group.
      script = "sh -c 'setsid sleep 1000 & echo $! > \"$0\"' " + tmp + ".inner; echo $$ $(cat " +
               tmp + ".inner) > " + tmp + " && " + done + "; exec sleep 1000";
      break;
  }
  std::vector<std::string> argv = {"/bin/sh", "-c", script};
  // env runs the shell in its own place, so the leader is still the process started.
  if (how == Member::Unmarked) {
    argv.insert(argv.begin(), {"/usr/bin/env", "-u", std::string(kChildOwnerVariable)});
  }
  return ProcessSpec{.argv = argv, .stdout_mode = Output::Discard, .stderr_mode = Output::Discard};
}

// Forks a process that starts a group through a registry guarded with records in `records`, then
// dies by SIGKILL (after killing its guardian, for WithItsGuardian).
Group crashed_owner(const fs::path& records, const fs::path& scratch, Crash crash,
                    Member how = Member::InTheGroup) {
  const fs::path pids = scratch / "pids";
  fs::remove(pids);
  pid_t owner = ::fork();
  if (owner == 0) {
    auto guardian = ProcessGuardian::start(records);
    if (!guardian) ::_exit(2);
    const pid_t guardian_pid = (*guardian)->pid();
    ChildRegistry registry(std::move(*guardian));
    auto child = spawn_process(group_spec(pids, how), registry);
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
    for (pid_t p : members_) ::kill(p, SIGKILL);
  }
  Group crash(Crash how, Member member = Member::InTheGroup) {
    Group g = crashed_owner(records_, dir_.path(), how, member);
    if (g.leader > 0) started_.push_back(g.leader);
    if (g.member > 0) members_.push_back(g.member);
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
  std::vector<pid_t> members_;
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
    // A reused id is another program's process, which carries no marker of ours.
    Group g = crash(Crash::WithItsGuardian, c.reused ? Member::Unmarked : Member::InTheGroup);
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
    // The group's members may still be on their way out when the marker sweep looks at them.
    EXPECT_GE(left.ended, c.ended);
    if (c.ended == 0) {
      EXPECT_EQ(left.ended, 0u);
    }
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

TEST_F(ProcessGuardianTest, WhatLeavesItsGroupEndsWithTheBackendHoweverItEnds) {
  struct Case {
    const char* name;
    Member member;
  };
  const Case cases[] = {
      {"a new session", Member::NewSession},
      {"a double fork into a new session", Member::DoubleForkNewSession},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      SCOPED_TRACE("killed: the guardian ends it");
      Group g = crash(Crash::Alone, c.member);
      ASSERT_GT(g.member, 0);
      EXPECT_TRUE(eventually([&] { return !alive(g.leader) && !alive(g.member); }));
    }
    {
      SCOPED_TRACE("killed with its guardian: the next start ends it");
      Group g = crash(Crash::WithItsGuardian, c.member);
      ASSERT_GT(g.member, 0);
      ASSERT_TRUE(alive(g.member));
      // The start of a backend of another data folder, one of whose own backends is gone too,
      // leaves it to the next start of its own.
      const fs::path elsewhere = dir_ / "elsewhere";
      fs::create_directories(dir_ / "other");
      Group other = crashed_owner(elsewhere, dir_ / "other", Crash::WithItsGuardian);
      started_.push_back(other.leader);
      members_.push_back(other.member);
      EXPECT_GE(end_abandoned_groups(elsewhere).ended, 1u);
      EXPECT_TRUE(alive(g.member));
      EXPECT_GE(end_abandoned_groups(records_).ended, 1u);
      EXPECT_TRUE(eventually([&] { return !alive(g.leader) && !alive(g.member); }));
    }
    {
      SCOPED_TRACE("a clean stop ends it");
      auto guardian = ProcessGuardian::start(records_);
      ASSERT_TRUE(guardian);
      ChildRegistry registry(std::move(*guardian));
      const fs::path pids = dir_ / "pids";
      fs::remove(pids);
      auto child = spawn_process(group_spec(pids, c.member), registry);
      ASSERT_TRUE(child);
      ASSERT_TRUE(eventually([&] { return fs::exists(pids); }));
      Group g;
      std::ifstream(pids) >> g.leader >> g.member;
      ASSERT_GT(g.member, 0);
      members_.push_back(g.member);
      // Its own session, once it has made it (its pid is written as soon as it is forked): the
      // group's end alone would miss it.
      EXPECT_TRUE(eventually([&] {
        auto st = read_process_stat(static_cast<uint32_t>(g.member));
        return st && st->group != g.leader;
      }));
      registry.shutdown(std::chrono::milliseconds(0));
      EXPECT_TRUE(eventually([&] { return !alive(g.member); }));
    }
  }
  EXPECT_TRUE(fs::is_empty(records_));
}

// The first step of a backend's stop: what left the groups of live children goes, before
// anything waits for output it may hold open; the live groups are left to their own ends.
TEST_F(ProcessGuardianTest, LeftoversEndWhileTheLiveGroupsRunOn) {
  auto guardian = ProcessGuardian::start(records_);
  ASSERT_TRUE(guardian);
  ChildRegistry registry(std::move(*guardian));
  auto start_group = [&](const char* name, Member how) {
    const fs::path pids = dir_ / name;
    auto child = spawn_process(group_spec(pids, how), registry);
    EXPECT_TRUE(child);
    EXPECT_TRUE(eventually([&] { return fs::exists(pids); }));
    Group g;
    std::ifstream(pids) >> g.leader >> g.member;
    members_.push_back(g.member);
    return std::make_pair(std::move(child), g);
  };
  auto [left_child, left] = start_group("left", Member::NewSession);
  auto [kept_child, kept] = start_group("kept", Member::InTheGroup);
  ASSERT_GT(left.member, 0);
  ASSERT_GT(kept.member, 0);
  ASSERT_TRUE(eventually([&] {
    auto st = read_process_stat(static_cast<uint32_t>(left.member));
    return st && st->group != left.leader;
  }));

  EXPECT_GE(registry.end_leftovers(), 1u);
  EXPECT_TRUE(eventually([&] { return !alive(left.member); }));
  // (The shell that started it ends with it: it waited for nothing else.)
  EXPECT_TRUE(alive(kept.leader));
  EXPECT_TRUE(alive(kept.member));

  // Without a guardian nothing can tell a leftover.
  ChildRegistry unguarded;
  EXPECT_EQ(unguarded.end_leftovers(), 0u);
}

}  // namespace
}  // namespace kestrin::platform
