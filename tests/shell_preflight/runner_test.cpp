#include "preflight/runner.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/logging.hpp"
#include "fakes/fake_http_server.hpp"
#include "preflight_fixture.hpp"

namespace vexora_studio::preflight_checks {
namespace {

namespace fs = std::filesystem;
using kestrin::fakes::FakeHttpServer;
using kestrin::fakes::FakeReply;
using kestrin::test::eventually;

// A run against the built runtime, the uv stand-in and a loopback index and file host that
// answer 200, on a volume the disk check accepts: every check passes unless a test says
// otherwise.
class PreflightRunner : public PreflightTest {
 protected:
  void SetUp() override {
    // The base goes first because linking the runtime below needs the application folder it
    // provides.
    PreflightTest::SetUp();
    link_runtime();
    index_.set_default_reply(FakeReply::with_body(200, ""));
    files_.set_default_reply(FakeReply::with_body(200, ""));
    settings_.index_url = index_.base_url() + "/";
    settings_.files_url = files_.base_url();
    settings_.request_timeout = std::chrono::milliseconds(2000);
    // With a minimum of zero the free space of the machine running the test does not matter.
    settings_.minimum_free_gb = 0.0;
    settings_.library_dirs = {};
    plan(nlohmann::json::array({{{"stdout", "uv 0.9.9\n"}}}));
  }

  // The callbacks capture this fixture, so a run must finish before the test object goes. The
  // acknowledgement and the stop token belong to the fixture too, which is how a test reaches a
  // run already under way.
  PreflightContext context() {
    return PreflightContext{
        .app_data_dir = app_,
        .resource_dir = root_ / "resources",
        .sidecar_dir = [this]() -> std::expected<fs::path, std::string> {
          // The flag is looked at when the run asks for the folder, so a test may set it at any
          // point before starting the run.
          if (lookup_fails_) return std::unexpected(std::string("sidecar lookup failed"));
          return sidecar_;
        },
        .emit =
            [this](std::string_view event, const nlohmann::json& payload) {
              std::lock_guard lock(mu_);
              events_.push_back({std::string(event), payload});
            },
        .track =
            [this](std::string_view event, std::string_view text) {
              std::lock_guard lock(mu_);
              tracked_.push_back(std::string(event) + "|" + std::string(text));
            },
        .settings = settings_,
        .acknowledgement = ack_,
        .children = children_,
        .workers = workers_,
        .stop = run_stop_.get_token(),
    };
  }

  // The step texts so far; fails the test on an event of another name.
  std::vector<std::string> steps() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    // Copies the texts out under the lock so that a test compares a stable list while the run may
    // still be adding steps.
    for (const auto& [event, payload] : events_) {
      EXPECT_EQ(event, "backend:step-complete");
      out.push_back(payload.get<std::string>());
    }
    return out;
  }
  std::vector<std::string> tracked() {
    std::lock_guard lock(mu_);
    return tracked_;
  }

  // Thirteen texts: the opening one, then a start and a result for each of six areas. Tests index
  // into this order, with the disk result at 4 and the uv result at 10.
  static std::vector<std::string> checks_steps() {
    return {"Running system checks",
            "Checking network connectivity",
            "Network connectivity check passed",
            "Checking disk space",
            "Disk space check passed",
            "Checking OS compatibility",
            "OS compatibility check passed",
            "Checking Python binary",
            "Python binary check passed",
            "Checking UV binary",
            "UV binary check passed",
            "Checking OpenSSL support",
            "OpenSSL support check passed"};
  }

  FakeHttpServer index_, files_;
  PreflightAcknowledgement ack_;
  std::stop_source run_stop_;
  bool lookup_fails_ = false;
  std::mutex mu_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
  std::vector<std::string> tracked_;
};

TEST_F(PreflightRunner, AllPassedRunsThroughWithoutWaiting) {
  kestrin::log::CaptureSink logs;
  // Called on the test's own thread: if the run waited for an acknowledgement here, the test would
  // hang instead of returning.
  EXPECT_EQ(run_preflight_checks(context()), PreflightOutcome::Completed);
  auto want = checks_steps();
  want.push_back("System checks complete");
  EXPECT_EQ(steps(), want);
  EXPECT_EQ(tracked(), std::vector<std::string>{"preflight:complete|System checks complete"});
  EXPECT_TRUE(
      logs.contains("Checking PyPI connectivity: ✓ PyPI is accessible", "vexora_studio_lib"));
  EXPECT_TRUE(logs.contains("Checking 127.0.0.1 connectivity: ✓ 127.0.0.1 is accessible",
                            "vexora_studio_lib"));
  EXPECT_TRUE(logs.contains("Starting disk space check", "vexora_studio_lib::preflight_checks"));
  EXPECT_TRUE(logs.contains("Resolved sidecar directory: " + sidecar_.string()));
  EXPECT_FALSE(logs.contains("Waiting for user to acknowledge preflight failures..."));
}

TEST_F(PreflightRunner, FailureSummaryHoldsTheStartUntilAcknowledged) {
  {
    // The server is destroyed at the end of this block, which leaves an address where nobody
    // listens.
    FakeHttpServer gone;
    settings_.files_url = gone.base_url();
  }
  auto run =
      std::async(std::launch::async, [&, ctx = context()] { return run_preflight_checks(ctx); });
  // The opening words appear twice on purpose of the comparison: the step adds "System checks
  // failed: " in front of a summary that already begins with them.
  const std::string summary =
      "System checks failed: System checks failed: pythonhosted_connectivity: Unable to reach "
      "127.0.0.1. The application will continue, but you may experience issues.";
  // Waits for thirteen check steps plus the summary and the closing text, 15 in all, so the
  // comparison does not see a half-filled list.
  ASSERT_TRUE(eventually([&] { return steps().size() == checks_steps().size() + 2; }));
  // The network step still reads as passed although the file host is unreachable; that failure
  // shows up only in the summary.
  auto want = checks_steps();
  want.push_back(summary);
  want.push_back("Preflight checks failed");
  EXPECT_EQ(steps(), want);

  EXPECT_EQ(run.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
      << "the run waits for the acknowledgement";
  // The completion event must not be tracked while the run is held. It appears after the
  // acknowledgement, with no further step added.
  EXPECT_TRUE(tracked().empty());
  ack_.acknowledge();
  EXPECT_EQ(run.get(), PreflightOutcome::Completed);
  EXPECT_EQ(steps(), want);
  EXPECT_EQ(tracked(), std::vector<std::string>{"preflight:complete|System checks complete"});
}

// With nobody to acknowledge, the failures are told instead and the run goes on: the steps stay
// those of a run that waits.
TEST_F(PreflightRunner, AnUnattendedRunTellsTheFailuresAndGoesOnWithoutWaiting) {
  {
    FakeHttpServer gone;
    settings_.files_url = gone.base_url();
  }
  std::vector<std::vector<std::string>> told;
  PreflightContext ctx = context();
  // Filled on the run's thread and read after get() has returned, which orders the two accesses
  // without a lock.
  ctx.unattended = [&](const std::vector<std::string>& failures) { told.push_back(failures); };
  kestrin::log::CaptureSink logs;
  auto run = std::async(std::launch::async, [&] { return run_preflight_checks(ctx); });
  ASSERT_EQ(run.wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "the run waits for an acknowledgement nobody can give";
  EXPECT_EQ(run.get(), PreflightOutcome::Completed);
  const std::string entry = "pythonhosted_connectivity: Unable to reach 127.0.0.1";
  EXPECT_EQ(told, std::vector<std::vector<std::string>>{{entry}});
  auto want = checks_steps();
  want.push_back("System checks failed: " + failure_summary({entry}));
  want.push_back("Preflight checks failed");
  EXPECT_EQ(steps(), want);
  EXPECT_EQ(tracked(), std::vector<std::string>{"preflight:complete|System checks complete"});
  EXPECT_FALSE(logs.contains("Waiting for user to acknowledge preflight failures..."));
  // Going on unattended must not count as an acknowledgement.
  EXPECT_FALSE(ack_.acknowledged());
}

TEST_F(PreflightRunner, FailuresAreListedInCheckOrderAndAnEarlierAcknowledgementHoldsNothing) {
  // A minimum of 1e12 GB is beyond any real volume, so the disk check fails on every machine.
  settings_.minimum_free_gb = 1e12;
  lookup_fails_ = true;  // and no sidecars in the resource folder: uv is not found
  // The acknowledgement is remembered: given before the run starts, it lets the later wait return
  // at once, which is why the run can be called directly here.
  ack_.acknowledge();
  kestrin::log::CaptureSink logs;
  EXPECT_EQ(run_preflight_checks(context()), PreflightOutcome::Completed);
  auto s = steps();
  ASSERT_GE(s.size(), 3u);
  const std::string disk = s[4];
  EXPECT_TRUE(disk.starts_with("Disk space check failed: ")) << disk;
  EXPECT_EQ(s[10], "UV binary check failed: UV binary not found");
  // The disk message holds a measured figure that cannot be written down in advance, so it is
  // taken from the step. From "Disk space check failed: 2.5 GB available" the part after the first
  // ": " is kept, giving "disk_space: 2.5 GB available".
  EXPECT_EQ(s[s.size() - 2], "System checks failed: " +
                                 failure_summary({"disk_space: " + disk.substr(disk.find(": ") + 2),
                                                  "uv_binary: UV binary not found"}));
  EXPECT_EQ(s.back(), "Preflight checks failed");
  EXPECT_TRUE(
      logs.contains("Fallback sidecar directory: " + (root_ / "resources" / "sidecars").string()));
  EXPECT_EQ(tracked().size(), 1u);
}

TEST_F(PreflightRunner, SidecarFallbackIsTheResourceFoldersSidecars) {
  lookup_fails_ = true;
  fs::create_directories(root_ / "resources" / "sidecars");
  fs::copy_file(sidecar_ / "uv", root_ / "resources" / "sidecars" / "uv");
  EXPECT_EQ(run_preflight_checks(context()), PreflightOutcome::Completed);
  EXPECT_EQ(steps()[10], "UV binary check passed");
}

TEST_F(PreflightRunner, StopEndsTheWait) {
  settings_.minimum_free_gb = 1e12;
  auto run =
      std::async(std::launch::async, [&, ctx = context()] { return run_preflight_checks(ctx); });
  // Waits for the closing step so that the stop arrives when the run has nothing left to do but
  // wait.
  ASSERT_TRUE(eventually([&] {
    auto s = steps();
    return !s.empty() && s.back() == "Preflight checks failed";
  }));
  run_stop_.request_stop();
  EXPECT_EQ(run.get(), PreflightOutcome::Stopped);
  // A stopped run reports no completion, unlike one that was acknowledged.
  EXPECT_TRUE(tracked().empty());
}

TEST(PreflightAcknowledgementTest, WaitEndsOnAcknowledgementOrStop) {
  PreflightAcknowledgement ack;
  std::stop_source stop;
  auto waiting = std::async(std::launch::async, [&] { return ack.wait(stop.get_token()); });
  // Still blocked after 100 ms, which shows that the wait does not return on its own.
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  ack.acknowledge();
  EXPECT_TRUE(waiting.get());
  // A second acknowledgement is allowed and leaves the state as it was.
  ack.acknowledge();
  EXPECT_TRUE(ack.acknowledged());

  PreflightAcknowledgement never;
  std::stop_source stop2;
  auto stopped = std::async(std::launch::async, [&] { return never.wait(stop2.get_token()); });
  // This may come before or after the other thread begins to wait. Either way the wait must return
  // false, since a requested stop stays visible through the token.
  stop2.request_stop();
  EXPECT_FALSE(stopped.get());
}

}  // namespace
}  // namespace vexora_studio::preflight_checks
