// Upgrade starts that take long or are cut short, with the recording stand-in for uv as the
// sidecar so that a test holds a uv call exactly as long as it needs.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "db/sqlite.hpp"
#include "environments/interrupted_sync.hpp"
#include "json/json.hpp"
#include "shell_startup/shell_start.hpp"
#include "support/eventually.hpp"

namespace vexora_studio::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// An earlier version's record: the next start is an upgrade.
constexpr std::string_view kEarlierRecord =
    R"({"version":"0.0.96","setup_completed":true,"last_startup":"2026-01-01T00:00:00+00:00",)"
    R"("pending_update":false})";

class CutStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(uv_dir_);
    fs::copy_file(fs::path(KESTRIN_BUILD_DIR) / "test-resources" / "fake-uv" / "uv",
                  uv_dir_ / "uv");
    fs::create_directories(app_data());
    std::ofstream(app_data() / ".studio") << kEarlierRecord;
  }

  fs::path app_data() const { return folders_.app_data(); }

  std::unique_ptr<HeadlessChild> start(std::vector<std::string> extra_env = {}) {
    std::vector<std::string> env = folders_.env();
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::vector<std::string> args{"--headless"};
    for (auto& a : ShellStartFolders::args(uv_dir_)) args.push_back(std::move(a));
    auto child =
        std::make_unique<HeadlessChild>(args, std::move(env), folders_.stderr_log().string());
    child->skip_startup_events = false;
    return child;
  }

  // The calls the stand-in for uv received that carry `text` in an argument.
  size_t uv_calls_with(std::string_view text) const {
    size_t n = 0;
    std::ifstream in(uv_dir_ / "calls.jsonl");
    for (std::string line; std::getline(in, line);) {
      auto call = kestrin::json::parse_strict(line);
      if (!call) continue;
      for (const auto& a : (*call)["argv"]) {
        if (a.get<std::string>().find(text) != std::string::npos) {
          ++n;
          break;
        }
      }
    }
    return n;
  }

  std::string record() const { return ShellStartFolders::read_file(app_data() / ".studio"); }
  std::string stderr_text() const {
    return ShellStartFolders::read_file(folders_.stderr_log()).substr(0, 20000);
  }

  static bool has_event(const Seen& seen, std::string_view name) {
    for (const auto& [e, p] : seen.events) {
      if (e == name) return true;
    }
    return false;
  }

  ShellStartFolders folders_;
  const fs::path uv_dir_ = folders_.root() / "fake-sidecars";
};

// Quitting while the upgrade's project migrations wait for uv: the backend stops first and the
// migrations then fail at once, but the version is not recorded as set up, so the next start is
// an upgrade again and runs them.
TEST_F(CutStartTest, AStartCutShortInItsProjectMigrationsRecordsNothingAndTheNextRunsThem) {
  fs::create_directories(app_data() / "uploads" / "held-project");
  std::ofstream(uv_dir_ / "plan.json")
      << json{{"held-project", {{{"wait_for", (folders_.root() / "never").string()}}}}}.dump();
  {
    auto child = start();
    Seen seen = read_until(*child, "migration:project-venv-progress", "");
    ASSERT_TRUE(seen.found) << stderr_text();
    ASSERT_TRUE(kestrin::test::eventually([&] { return uv_calls_with("held-project") == 1; }));
    ASSERT_EQ(::kill(child->pid(), SIGTERM), 0);
    Seen rest = read_until(*child, "backend:step-complete", "Backend ready");
    EXPECT_FALSE(rest.found);
    EXPECT_EQ(child->wait_exit(std::chrono::seconds(60)), 0) << stderr_text();
  }
  EXPECT_EQ(record(), kEarlierRecord);

  auto child = start();
  Seen seen = read_until(*child, "backend:step-complete", "Backend ready");
  ASSERT_TRUE(seen.found) << stderr_text();
  EXPECT_TRUE(in_order(steps(seen), {"Upgrade startup", "Running system checks", "Backend ready"}))
      << json(steps(seen)).dump();
  EXPECT_TRUE(has_event(seen, "migration:project-venv-progress"));
  EXPECT_GE(uv_calls_with("held-project"), 2u);
  std::optional<json> written;
  ASSERT_TRUE(kestrin::test::eventually([&] {
    auto doc = kestrin::json::parse_strict(record());
    if (doc) written = *doc;
    return written && (*written)["version"] == "0.0.97";
  })) << record();
  EXPECT_EQ((*written)["setup_completed"], true);
  child->close_input();
  EXPECT_EQ(child->wait_exit(std::chrono::seconds(60)), 0);
}

// Quitting while the upgrade's dependency migration waits for the sync of the file it has just
// edited: that file lists every default now, so only the mark it left before the edit tells the
// next start to sync the project, which its environment migration then does.
TEST_F(CutStartTest, AStartCutShortAfterTheDependencyEditSyncsThatProjectAtTheNextStart) {
  const fs::path project = app_data() / "uploads" / "edited-project";
  fs::create_directories(project / ".venv");
  std::ofstream(project / "pyproject.toml")
      << "[project]\nname = \"edited-project\"\nversion = \"0.1.0\"\ndependencies = []\n";
  std::ofstream(uv_dir_ / "plan.json")
      << json{{"edited-project", {{{"wait_for", (folders_.root() / "never").string()}}}}}.dump();
  {
    auto child = start();
    Seen seen = read_until(*child, "migration:project-deps-progress", "");
    ASSERT_TRUE(seen.found) << stderr_text();
    ASSERT_TRUE(kestrin::test::eventually([&] { return uv_calls_with("edited-project") == 1; }));
    ASSERT_EQ(::kill(child->pid(), SIGTERM), 0);
    EXPECT_EQ(child->wait_exit(std::chrono::seconds(60)), 0) << stderr_text();
  }
  EXPECT_EQ(record(), kEarlierRecord);
  EXPECT_NE(ShellStartFolders::read_file(project / "pyproject.toml").find("flarn-design-kit"),
            std::string::npos);
  ASSERT_TRUE(fs::exists(project / kestrin::environments::kPendingUvStepMark));

  auto child = start();
  Seen seen = read_until(*child, "backend:step-complete", "Backend ready");
  ASSERT_TRUE(seen.found) << stderr_text();
  EXPECT_TRUE(has_event(seen, "migration:project-venv-progress"));
  EXPECT_FALSE(has_event(seen, "migration:project-deps-progress"));
  EXPECT_GE(uv_calls_with("edited-project"), 2u);
  EXPECT_FALSE(fs::exists(project / kestrin::environments::kPendingUvStepMark));
  child->close_input();
  EXPECT_EQ(child->wait_exit(std::chrono::seconds(60)), 0);
}

// The readiness wait, shortened here to 30 attempts 400 ms apart, waits for the servers, not for
// the upgrade's project databases. Each database this test keeps locked holds their migration for
// its busy time-out of 5 s, so six of them outlast the wait more than twice over until the test
// lets go once the wait has passed.
TEST_F(CutStartTest, AnUpgradeWhoseProjectDatabasesOutlastTheReadinessWaitStillStarts) {
  std::vector<kestrin::db::Connection> locks;
  for (int i = 1; i <= 6; ++i) {
    const fs::path file =
        app_data() / "databases" / "projects" / ("p" + std::to_string(i)) / "project.db";
    fs::create_directories(file.parent_path());
    auto conn = kestrin::db::Connection::open(kestrin::db::file_uri(file.string()));
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->exec("CREATE TABLE held (x); BEGIN EXCLUSIVE; INSERT INTO held VALUES (1);"));
    locks.push_back(std::move(*conn));
  }
  auto child = start({"VEXORA_STUDIO_HEALTH_CHECK_PAUSE_MS=400"});
  Seen waited = read_until(*child, "backend:step-complete", "Ensuring Python runtime");
  ASSERT_TRUE(waited.found) << json(waited.events).dump() << stderr_text();
  locks.clear();
  Seen seen = read_until(*child, "backend:step-complete", "Backend ready");
  ASSERT_TRUE(seen.found) << json(seen.events).dump() << stderr_text();
  EXPECT_FALSE(has_event(waited, "backend:initialization-failed"));
  EXPECT_FALSE(has_event(seen, "backend:initialization-failed"));
  child->close_input();
  EXPECT_EQ(child->wait_exit(std::chrono::seconds(60)), 0);
}

}  // namespace
}  // namespace vexora_studio::test
