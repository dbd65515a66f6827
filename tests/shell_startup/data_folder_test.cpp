// One program per data folder, with the desktop program as the holder: a later start from another
// runtime folder hands over to it, a start that cannot reach it (kestrind, or a desktop start
// whose hand-over socket is gone) says which process uses the folder and exits 1, and none of
// them touches what the running one holds. A kill -9 of the holder leaves the folder free.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "shell_startup/shell_start.hpp"
#include "support/first_session.hpp"
#include "support/http_client.hpp"
#include "support/run_kestrind.hpp"

namespace vexora_studio::test {
namespace {

namespace fs = std::filesystem;

class DataFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(uv_dir_);
    fs::copy_file(fs::path(KESTRIN_BUILD_DIR) / "test-resources" / "fake-uv" / "uv",
                  uv_dir_ / "uv");
    fs::create_directories(other_runtime_);
    fs::permissions(other_runtime_, fs::perms::owner_all);
  }

  fs::path app_data() const { return folders_.app_data(); }

  // A start on the shared data folder; `runtime` replaces its runtime folder when given.
  std::unique_ptr<HeadlessChild> start(const fs::path& stderr_file,
                                       std::vector<std::string> extra_args = {},
                                       std::optional<fs::path> runtime = std::nullopt) {
    std::vector<std::string> env = folders_.env();
    if (runtime) env.push_back("XDG_RUNTIME_DIR=" + runtime->string());
    std::vector<std::string> args{"--headless"};
    for (auto& a : ShellStartFolders::args(uv_dir_)) args.push_back(std::move(a));
    for (auto& a : extra_args) args.push_back(std::move(a));
    auto child = std::make_unique<HeadlessChild>(args, std::move(env), stderr_file.string());
    child->skip_startup_events = false;
    return child;
  }

  std::string in_use_by(std::string_view program, pid_t pid) const {
    return "The data folder " + app_data().string() + " is in use by " +
           std::string(KESTRIN_BIN_DIR) + "/" + std::string(program) + " (process " +
           std::to_string(pid) + "); only one program can use a data folder at a time\n";
  }

  // The status of the first session by id, after `set` has been written to it when given.
  std::string session_status(const std::optional<std::string>& set = std::nullopt) const {
    return kestrin::test::first_session_status(app_data(), set);
  }

  std::string stderr_text() const {
    return ShellStartFolders::read_file(folders_.stderr_log()).substr(0, 20000);
  }

  ShellStartFolders folders_;
  const fs::path uv_dir_ = folders_.root() / "fake-sidecars";
  const fs::path other_runtime_ = folders_.root() / "other-runtime";
};

TEST_F(DataFolderTest, LaterStartsOnTheFolderHandOverOrSayWhoUsesItAndTouchNothing) {
  auto first = start(folders_.stderr_log());
  Seen ready = read_until(*first, "backend:step-complete", "Backend ready");
  ASSERT_TRUE(ready.found) << stderr_text();
  ASSERT_EQ(session_status("running"), "running");
  const std::string address = ShellStartFolders::read_file(app_data() / ".http-address");
  ASSERT_FALSE(address.empty());

  // From another runtime folder, a desktop start hands its link over to the running one.
  const fs::path second_err = folders_.root() / "second-stderr.log";
  auto second = start(second_err, {"vexora-studio://open?project=2"}, other_runtime_);
  EXPECT_EQ(second->wait_exit(std::chrono::seconds(60)), 0);
  EXPECT_EQ(ShellStartFolders::read_file(second_err),
            "vexora-studio: Vexora Studio is already running (process " +
                std::to_string(first->pid()) + "); this start was handed over to it\n");
  Seen link = read_until(*first, "deep-link:new-url", "", std::chrono::seconds(30));
  EXPECT_TRUE(link.found);

  // The backend alone has nothing to hand over: it is told who uses the folder.
  const fs::path scratch = folders_.root() / "kestrind";
  fs::create_directories(scratch);
  auto alone = kestrin::test::run_kestrind(scratch, {"--app-data", app_data().string()}, {});
  EXPECT_EQ(alone.code, 1) << alone.err;
  EXPECT_TRUE(alone.err.ends_with("kestrind: " + in_use_by("vexora-studio", first->pid())))
      << alone.err;

  // Where the hand-over cannot reach the running one (its runtime folder went with the login
  // that made it), the start is told the same.
  fs::remove(folders_.root() / "runtime" / "com.vexora.studio" / "instance.sock");
  const fs::path third_err = folders_.root() / "third-stderr.log";
  auto third = start(third_err, {}, other_runtime_);
  EXPECT_EQ(third->wait_exit(std::chrono::seconds(60)), 1);
  EXPECT_EQ(ShellStartFolders::read_file(third_err),
            "vexora-studio: " + in_use_by("vexora-studio", first->pid()));
  EXPECT_EQ(third->line(std::chrono::milliseconds(100)), std::nullopt);

  EXPECT_EQ(session_status(), "running");
  EXPECT_EQ(ShellStartFolders::read_file(app_data() / ".http-address"), address);
  EXPECT_EQ(kestrin::test::metadata_pid(app_data()), first->pid());
  const uint16_t port = static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
  EXPECT_EQ(kestrin::test::request(port, "GET", "/api/research-sessions").status, 200);

  // Killed, the holder leaves the folder to the next start, which repairs what it left.
  ASSERT_EQ(::kill(first->pid(), SIGKILL), 0);
  EXPECT_EQ(first->wait_exit(std::chrono::seconds(30)), -1);
  auto next = kestrin::test::run_kestrind(scratch, {"--app-data", app_data().string()}, {});
  EXPECT_EQ(next.code, 0) << next.err;
  EXPECT_EQ(session_status(), "interrupted");
}

}  // namespace
}  // namespace vexora_studio::test
