#include "handlers/preview_control.hpp"

#include <gtest/gtest.h>

#include "previews/fixture.hpp"
#include "support/eventually.hpp"

namespace kestrin::test {
namespace {

using namespace std::chrono_literals;
namespace pc = handlers::preview_control;
namespace ps = previews::preview_state;

// Adds a registry with short start timings to the base fixture, which has to be set up first
// because the processes are built on its children_.
class PreviewControlTest : public PreviewWorld {
 protected:
  void SetUp() override {
    PreviewWorld::SetUp();
    add_project("p1");
    auto settings = fast_settings();
    settings.start_poll = 5ms;
    settings.start_wait_limit = 59ms;
    processes_ = std::make_shared<pp::PreviewProcesses>(children_, settings, stand_in_launch,
                                                        std::vector<pp::SupportFile>{});
    registry_ = std::make_unique<ps::PreviewStateRegistry>(processes_);
  }
  void TearDown() override {
    // The registry goes before the base fixture takes down what it was built on.
    registry_.reset();
    PreviewWorld::TearDown();
  }
  pc::GetPreviewStatusResponse status(const std::string& id) {
    return pc::get_preview_status(*registry_, id);
  }
  // True once the key's status has settled where `done` wants it.
  bool settles(const std::string& id, const std::function<bool(const ps::PreviewStatus&)>& done) {
    return eventually([&] { return done(registry_->get_preview_state(id)); });
  }

  std::unique_ptr<ps::PreviewStateRegistry> registry_;
};

TEST_F(PreviewControlTest, StartStatusRestartAndStop) {
  EXPECT_EQ(status("p1"), (pc::GetPreviewStatusResponse{std::nullopt, "stopped", std::nullopt}));

  auto started = pc::start_preview(*registry_, "p1", {{"GREETING", "hi"}});
  ASSERT_TRUE(started.url.has_value());
  EXPECT_FALSE(started.error.has_value());
  const std::string url = *started.url;
  EXPECT_EQ(status("p1"), (pc::GetPreviewStatusResponse{url, "running", std::nullopt}));
  // The url has no scheme, so its first colon comes right before the port. stoi would ignore text
  // after the digits; rebuilding the url in the next check catches that.
  const uint16_t port = static_cast<uint16_t>(std::stoi(url.substr(url.find(':') + 1)));
  EXPECT_EQ(url, "localhost:" + std::to_string(port));
  EXPECT_TRUE(eventually([&] { return http_get(port) == std::optional<std::string>("p1"); }));
  // Already running: answered at once with the same url.
  EXPECT_EQ(pc::start_preview(*registry_, "p1", {}).url, url);

  // Read before the restart, so that the wait below can tell the new process from the old one.
  const auto pid = preview_service("p1").value().pid.value();
  EXPECT_EQ(pc::trigger_preview_restart(*registry_, "p1", "installed a package"),
            pc::TriggerPreviewRestartResponse{});
  ASSERT_TRUE(eventually([&] {
    auto s = preview_service("p1");
    // During the restart the service or its pid may be absent, so both are tested before the pid
    // is compared. A changed pid alone is not enough: the status must be running again too.
    return s && s->pid && *s->pid != pid && status("p1").status == "running";
  }));
  EXPECT_FALSE(group_alive(pid));

  EXPECT_EQ(pc::stop_preview(*registry_, "p1"), (pc::StopPreviewResponse{true, std::nullopt}));
  ASSERT_TRUE(settles("p1", [](const auto& s) { return s == ps::PreviewStatus::stopped(); }));
  EXPECT_EQ(status("p1").url, std::nullopt);
}

TEST_F(PreviewControlTest, AStartThatFailsOrIsRefusedAnswersWithoutUrl) {
  // No environment of that name: the start fails while the call waits, and says why.
  auto failed = pc::start_preview(*registry_, "unknown", {});
  EXPECT_EQ(failed.url, std::nullopt);
  ASSERT_TRUE(failed.error);
  EXPECT_TRUE(failed.error->starts_with("Failed to start preview: ")) << *failed.error;
  EXPECT_EQ(status("unknown").status, "stopped");

  // A variable refused by name fails the whole start, and p1 stays stopped.
  auto refused = pc::start_preview(*registry_, "p1", {{"LD_PRELOAD", "/tmp/x.so"}});
  EXPECT_EQ(refused.url, std::nullopt);
  EXPECT_EQ(refused.error, "The environment variable LD_PRELOAD cannot be set for an app preview");
  EXPECT_EQ(status("p1").status, "stopped");
  // p1 is not running here, yet a restart still answers with the plain default response.
  EXPECT_EQ(pc::restart_preview(*registry_, "p1"), pc::RestartPreviewResponse{});
}

}  // namespace
}  // namespace kestrin::test
