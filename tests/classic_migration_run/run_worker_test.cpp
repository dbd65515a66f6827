/*
 * Drives the classic migration queue through a fake migration engine that blocks until a test lets
 * each project go, so the states in between can be observed without sleeping for fixed times. The
 * state object runs the engine on a worker of its own while the test thread queues, deletes or
 * shuts down and polls for the expected entry. Each test declares the fake before the state, so
 * the state, whose worker may still call into the fake, is destroyed first.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/logging.hpp"
#include "handlers/classic_migration_state.hpp"
#include "support/eventually.hpp"

namespace kestrin::handlers::classic_migration_state {
namespace {

using Kind = ClassicMigrationEntry::Kind;

// A runner whose migrations each wait until the test releases them, and that records which ran
// while another was still running.
class ScriptedRunner {
 public:
  // The returned callable captures this object by pointer, so the object has to outlive the last
  // call made through it. The id's prefix scripts the outcome: "bad" returns an error, "panic"
  // throws, and other ids succeed with "r-" plus the id.
  ClassicMigrationRunner runner() {
    return std::make_shared<const std::function<std::expected<std::string, std::string>(
        std::string_view, std::stop_token)>>(
        [this](std::string_view id, std::stop_token st) -> std::expected<std::string, std::string> {
          std::unique_lock lock(mu_);
          // The wait below gives up the mutex, so a second call can get this far while the first
          // is still blocked; a count above zero here is what proves an overlap.
          if (running_ > 0) overlapped_ = true;
          ++running_;
          order_.emplace_back(id);
          cv_.notify_all();
          // Wakes on release of this id or on a stop request. The overload taking a stop token
          // exists only on condition_variable_any, which is why cv_ is not a plain
          // condition_variable.
          cv_.wait(lock, st, [&] { return released_.contains(std::string(id)); });
          --running_;
          // Checked before the prefixes, so a stop request wins even if the id has been released
          // too.
          if (st.stop_requested()) return std::unexpected(std::string("stopped"));
          if (id.starts_with("bad"))
            return std::unexpected("engine said no for " + std::string(id));
          if (id.starts_with("panic")) throw std::runtime_error("kaboom");
          return "r-" + std::string(id);
        });
  }
  void release(const std::string& id) {
    std::lock_guard lock(mu_);
    // Ids are not taken out again, so a later run of the same project passes straight through the
    // wait.
    released_.insert(id);
    cv_.notify_all();
  }
  std::vector<std::string> order() {
    std::lock_guard lock(mu_);
    return order_;
  }
  bool overlapped() {
    std::lock_guard lock(mu_);
    return overlapped_;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::set<std::string> released_;
  std::vector<std::string> order_;
  int running_ = 0;
  bool overlapped_ = false;
};

bool has(ClassicMigrationState& state, const std::string& id, Kind kind) {
  auto e = state.entry(id);
  return e && e->kind == kind;
}

TEST(ClassicMigrationWorker, QueuedProjectsMigrateOneAtATimeInQueueOrderWhateverTheirOutcome) {
  log::set_stderr_enabled(false);
  ScriptedRunner script;
  ClassicMigrationState state;
  auto runner = script.runner();
  EXPECT_EQ(state.queue_classic_migrations({"bad-1", "panic-2", "ok-3"}, runner),
            std::vector<QueueOutcome>(3, QueueOutcome::Queued));
  // From here bad-1 is held inside the runner, which keeps the other two queued and makes the
  // outcomes of the second call predictable.
  ASSERT_TRUE(test::eventually([&] { return has(state, "bad-1", Kind::Running); }));
  EXPECT_TRUE(has(state, "panic-2", Kind::Queued));
  // A second queuing side joins the same queue; a project is never queued twice.
  EXPECT_EQ(state.queue_classic_migrations({"bad-1", "panic-2", "late-4"}, runner),
            (std::vector<QueueOutcome>{QueueOutcome::AlreadyRunning, QueueOutcome::AlreadyQueued,
                                       QueueOutcome::Queued}));
  for (const char* id : {"bad-1", "panic-2", "ok-3", "late-4"}) script.release(id);
  // Waiting for the worker to end, not for one entry, means all four runs are complete before the
  // order is compared.
  ASSERT_TRUE(test::eventually([&] { return !state.worker_running(); }));
  EXPECT_EQ(script.order(), (std::vector<std::string>{"bad-1", "panic-2", "ok-3", "late-4"}));
  EXPECT_FALSE(script.overlapped());
  auto all = state.statuses();
  EXPECT_EQ(all.at("bad-1"), (ClassicMigrationEntry{Kind::Failed, "", "engine said no for bad-1"}));
  EXPECT_EQ(all.at("panic-2").kind, Kind::Failed);
  EXPECT_TRUE(all.at("panic-2").error.starts_with("migration task aborted: "))
      << all.at("panic-2").error;
  EXPECT_EQ(all.at("ok-3"), (ClassicMigrationEntry{Kind::Migrated, "r-ok-3", ""}));
  EXPECT_EQ(all.at("late-4"), (ClassicMigrationEntry{Kind::Migrated, "r-late-4", ""}));

  // Once the worker has ended, queuing starts a new one; a failed project may be queued again.
  script.release("bad-1");
  EXPECT_EQ(state.queue_classic_migrations({"bad-1"}, runner),
            std::vector<QueueOutcome>{QueueOutcome::Queued});
  ASSERT_TRUE(test::eventually([&] { return has(state, "bad-1", Kind::Failed); }));
  EXPECT_EQ(script.order().size(), 5u);
}

TEST(ClassicMigrationWorker, DeletionsAndMigrationsOfOneProjectExcludeEachOther) {
  ScriptedRunner script;
  ClassicMigrationState state;
  EXPECT_EQ(state.begin_classic_delete("p"), ClassicMigrationState::DeleteStart::Proceed);
  EXPECT_EQ(state.begin_classic_delete("p"), ClassicMigrationState::DeleteStart::AlreadyDeleting);
  EXPECT_EQ(state.queue_classic_migrations({"p"}, script.runner()),
            std::vector<QueueOutcome>{QueueOutcome::Deleting});
  EXPECT_FALSE(state.worker_running());
  state.finish_classic_delete("p", true);
  EXPECT_EQ(state.queue_classic_migrations({"p"}, script.runner()),
            std::vector<QueueOutcome>{QueueOutcome::Queued});
  // The worker may or may not have picked p up by now; a deletion is refused in both cases, so no
  // wait is needed first.
  EXPECT_EQ(state.begin_classic_delete("p"), ClassicMigrationState::DeleteStart::BeingMigrated);
  script.release("p");
  ASSERT_TRUE(test::eventually([&] { return has(state, "p", Kind::Migrated); }));
  EXPECT_EQ(state.begin_classic_delete("p"), ClassicMigrationState::DeleteStart::Proceed);
  state.finish_classic_delete("p", true);
  // Finishing with true drops the Migrated entry as well as the deletion claim.
  EXPECT_FALSE(state.entry("p").has_value());
}

TEST(ClassicMigrationWorker, ShutdownStopsTheRunningMigrationAndStartsNoOther) {
  ScriptedRunner script;
  ClassicMigrationState state;
  state.queue_classic_migrations({"a", "b"}, script.runner());
  ASSERT_TRUE(test::eventually([&] { return has(state, "a", Kind::Running); }));
  // Neither project was released, so the stop token is the only thing that can end the wait for
  // "a". Its "stopped" error becomes the Failed entry checked below, and "b" does not reach the
  // runner.
  state.shutdown();
  EXPECT_FALSE(state.worker_running());
  EXPECT_EQ(script.order(), std::vector<std::string>{"a"});
  EXPECT_EQ(state.entry("a")->kind, Kind::Failed);
  // After shutdown the call still answers Queued, but no worker starts for it.
  EXPECT_EQ(state.queue_classic_migrations({"c"}, script.runner()),
            std::vector<QueueOutcome>{QueueOutcome::Queued});
  EXPECT_FALSE(state.worker_running());
}

}  // namespace
}  // namespace kestrin::handlers::classic_migration_state
