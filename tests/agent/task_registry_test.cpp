#include "agent/run/task_registry/task_registry.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "common/logging.hpp"
#include "common/stop.hpp"

namespace kestrin::agent::run::task_registry {
namespace {

using namespace std::chrono_literals;

constexpr auto kLimit = 60s;

// Runs until asked to stop, then notes that it saw the stop.
SessionTaskBody until_stopped(std::atomic<int>& stopped) {
  return [&stopped](std::stop_token st, uint64_t) {
    sleep_for(st, std::chrono::hours(1));
    ++stopped;
  };
}

// Waits until `pred` holds; the bound only matters when it never does.
template <class P>
bool eventually(P pred) {
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(SessionTaskRegistry, ANewTaskReplacesTheOldOneWhichNeverRemovesTheNewEntry) {
  SessionTaskRegistry registry;
  std::atomic<int> stopped{0};
  uint64_t first = registry.start("s1", until_stopped(stopped));
  EXPECT_EQ(registry.lookup("s1"), first);
  uint64_t second = registry.start("s1", until_stopped(stopped));
  EXPECT_GT(second, first);
  // The replaced task was asked to stop; its end leaves the newer entry in place.
  ASSERT_TRUE(eventually([&] { return stopped.load() == 1; }));
  EXPECT_EQ(registry.lookup("s1"), second);

  // A task that ends by itself removes its own entry, also when it throws.
  std::promise<void> go;
  std::shared_future<void> released = go.get_future().share();
  registry.start("s2", [released](std::stop_token, uint64_t) { released.wait(); });
  registry.start("s3", [](std::stop_token, uint64_t) { throw std::runtime_error("boom"); });
  go.set_value();
  EXPECT_TRUE(eventually([&] { return !registry.lookup("s2") && !registry.lookup("s3"); }));
  EXPECT_EQ(registry.lookup("s1"), second);
}

TEST(SessionTaskRegistry, StopSaysWhatHappened) {
  SessionTaskRegistry registry;
  std::atomic<int> stopped{0};
  EXPECT_EQ(registry.stop("none", kLimit), StopOutcome::NoTask);

  registry.start("obedient", until_stopped(stopped));
  EXPECT_EQ(registry.stop("obedient", kLimit), StopOutcome::Ended);
  EXPECT_EQ(stopped.load(), 1);
  EXPECT_FALSE(registry.lookup("obedient"));

  // A task that throws once asked to stop has still ended; the stop says it panicked.
  log::CaptureSink logs;
  registry.start("throws", [](std::stop_token st, uint64_t) {
    sleep_for(st, std::chrono::hours(1));
    throw std::runtime_error("broke while stopping");
  });
  EXPECT_EQ(registry.stop("throws", kLimit), StopOutcome::Ended);
  EXPECT_TRUE(logs.contains("Session task for throws panicked: broke while stopping",
                            "kestrin::agent::task_registry"));

  std::promise<void> go;
  std::shared_future<void> released = go.get_future().share();
  registry.start("stubborn", [released](std::stop_token, uint64_t) { released.wait(); });
  EXPECT_EQ(registry.stop("stubborn", 10ms), StopOutcome::TimedOut);
  EXPECT_TRUE(logs.contains("Session task for stubborn did not finish within 0s after cancellation",
                            "kestrin::agent::task_registry"));
  EXPECT_FALSE(registry.lookup("stubborn"));
  // Still joined: stop_all names it until it ends.
  EXPECT_EQ(registry.stop_all(0s), std::vector<std::string>{"agent stubborn"});
  go.set_value();
  EXPECT_TRUE(registry.stop_all(kLimit).empty());
  EXPECT_EQ(stop_outcome_name(StopOutcome::TimedOut), "timed out");
}

TEST(SessionTaskRegistry, GenerationsCountStartsAcrossSessionsFromZero) {
  SessionTaskRegistry registry;
  std::atomic<int> stopped{0};
  EXPECT_EQ(registry.start("a", until_stopped(stopped)), 0u);
  EXPECT_EQ(registry.start("b", until_stopped(stopped)), 1u);
  EXPECT_EQ(registry.start("a", until_stopped(stopped)), 2u);
  EXPECT_TRUE(registry.stop_all(kLimit).empty());
}

TEST(SessionTaskRegistry, StopAllEndsEveryTask) {
  std::atomic<int> stopped{0};
  {
    SessionTaskRegistry registry;
    for (const char* id : {"a", "b", "c"}) registry.start(id, until_stopped(stopped));
    EXPECT_TRUE(registry.stop_all(kLimit).empty());
    EXPECT_EQ(stopped.load(), 3);
    EXPECT_FALSE(registry.lookup("a"));
    registry.start("late", until_stopped(stopped));
  }
  EXPECT_EQ(stopped.load(), 4);  // the registry's end stopped and joined the last one
}

}  // namespace
}  // namespace kestrin::agent::run::task_registry
