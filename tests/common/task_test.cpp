#include "common/task.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>

#include "common/logging.hpp"
#include "common/stop.hpp"

namespace kestrin {
namespace {

using namespace std::chrono_literals;

// Long enough never to be reached by a task that ends as it should.
constexpr auto kLimit = 60s;

// Blocks until the task is asked to stop.
void until_stopped(std::stop_token st) { sleep_for(st, std::chrono::hours(1)); }

TEST(Task, AwaitGivesTheResultOrTheFailureAsAValue) {
  Task<int> ok = spawn("answer", [](std::stop_token) { return 42; });
  EXPECT_EQ(ok.name(), "answer");
  EXPECT_EQ(ok.await(), 42);
  // The handle is empty afterwards.
  EXPECT_FALSE(ok);
  EXPECT_EQ(ok.await().error().kind, TaskError::Kind::NoTask);

  Task<int> thrown =
      spawn("worker", [](std::stop_token) -> int { throw std::runtime_error("boom"); });
  auto r = thrown.await();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (TaskError{TaskError::Kind::Panicked, "worker", "boom"}));
  EXPECT_EQ(r.error().display(), "worker task panicked: boom");

  Task<> odd = spawn("odd", [](std::stop_token) { throw 7; });
  EXPECT_EQ(odd.await().error().display(), "odd task panicked: unknown exception");
}

TEST(Task, StopReachesTheBodyAndEveryEndJoins) {
  std::promise<void> started;
  Task<bool> t = spawn("sleeper", [&started](std::stop_token st) {
    started.set_value();
    return sleep_for(st, std::chrono::hours(1));
  });
  started.get_future().wait();
  EXPECT_FALSE(t.join_for(0s));
  EXPECT_FALSE(t.finished());
  t.stop();
  EXPECT_TRUE(t.join_for(kLimit));
  EXPECT_TRUE(t.finished());
  EXPECT_EQ(t.await(), false);  // the sleep saw the stop

  // Dropping a handle, or assigning over it, stops and joins the task it held.
  std::atomic<int> ended{0};
  auto counted = [&ended](std::stop_token st) {
    until_stopped(st);
    ++ended;
  };
  {
    Task<> a = spawn("a", counted);
    a = spawn("b", counted);
    EXPECT_EQ(ended.load(), 1);
  }
  EXPECT_EQ(ended.load(), 2);
}

TEST(TaskGroup, StopsItsTasksTogetherAndNamesThoseThatOverrun) {
  log::CaptureSink logs;
  std::atomic<int> ended{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  {
    TaskGroup group("test");
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(group.spawn("obedient", [&ended](std::stop_token st) {
        until_stopped(st);
        ++ended;
      }));
    }
    ASSERT_TRUE(group.spawn("stubborn", [released](std::stop_token) { released.wait(); }));
    ASSERT_TRUE(group.spawn("failing", [](std::stop_token) { throw std::runtime_error("bad"); }));
    EXPECT_FALSE(group.wait_for(0s));

    group.stop();
    // Everything but the stubborn task ends once stopped.
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    while ((ended.load() < 3 || group.running() > 1) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    EXPECT_EQ(group.stop_and_wait(0s), std::vector<std::string>{"stubborn"});
    EXPECT_EQ(ended.load(), 3);
    EXPECT_TRUE(logs.contains("failing task panicked: bad", "kestrin::common::task"));
    auto refused = group.spawn("late", [](std::stop_token) {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "late task could not start: its group is stopping");
    EXPECT_EQ(group.running(), 1u);
    release.set_value();
    EXPECT_TRUE(group.wait_for(kLimit));
    EXPECT_EQ(group.running(), 0u);
  }
}

TEST(TaskGroup, AdoptedTasksAreWaitedForAndJoinedWithTheGroup) {
  std::atomic<bool> ended{false};
  {
    TaskGroup group("test");
    Task<> t = spawn("handed-off", [&ended](std::stop_token st) {
      until_stopped(st);
      ended = true;
    });
    group.adopt(std::move(t));
    EXPECT_EQ(group.running(), 1u);
    // A task may spawn into its own group while the group is being waited for.
    std::promise<bool> follow_up;
    ASSERT_TRUE(group.spawn("first", [&group, &follow_up](std::stop_token) {
      follow_up.set_value(group.spawn("second", [](std::stop_token) {}).has_value());
    }));
    EXPECT_FALSE(group.wait_for(100ms));  // the adopted task still runs
    EXPECT_TRUE(follow_up.get_future().get());
  }
  EXPECT_TRUE(ended.load());  // the group's end stopped and joined it
}

}  // namespace
}  // namespace kestrin
