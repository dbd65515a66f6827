// One program per data folder, with the desktop program as the holder: a later start from another
// runtime folder hands over to it, a start that cannot reach it (kestrind, or a desktop start
// whose hand-over socket is gone) says which process uses the folder and exits 1, and none of
// them touches what the running one holds. A kill -9 of the holder leaves the folder free. A copy
// put in place of the held folder is refused as well, with no hand-over, and the holder ends once
// it finds its folder replaced; a desktop start refused by a backend alone whose lock file was
// made a link writes nothing into the folder.
// A folder reached through a link keeps the link, and every start is ready on the library it names.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "data_folder/data_folder_lock.hpp"
#include "shell_startup/shell_start.hpp"
#include "support/eventually.hpp"
#include "support/first_session.hpp"
#include "support/http_client.hpp"
#include "support/process_group.hpp"
#include "support/run_kestrind.hpp"
#include "support/text_files.hpp"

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

  // Reads the front end's lines until a log line names the end of the image-export warm-up: the
  // last thing a start does in the background.
  static bool warm_up_ended(HeadlessChild& child) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    while (std::chrono::steady_clock::now() < deadline) {
      nlohmann::json line = child.json_line(std::chrono::seconds(5));
      if (line.is_null() && child.wait_exit(std::chrono::milliseconds(1))) return false;
      if (!line.is_object() || line.value("event", "") != "backend:log-line") continue;
      const std::string text =
          line["payload"].is_string() ? line["payload"].get<std::string>() : "";
      for (std::string_view end : {"Pictrel warmup completed", "Pictrel warmup failed"}) {
        if (text.find(end) != std::string::npos) return true;
      }
    }
    return false;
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

// The held folder moved aside and a copy put in its place while the holder is stopped (as a job
// is), so that the later start meets the copy first: it carries the holder's record, and the start
// is refused without a hand-over to a program that works on another folder. Let go on, the holder
// finds its folder replaced, says so and ends, and neither touches the copy.
TEST_F(DataFolderTest, ACopyPutInPlaceOfTheHeldFolderIsRefusedAndItsHolderEnds) {
  auto first = start(folders_.stderr_log());
  ASSERT_TRUE(warm_up_ended(*first)) << stderr_text();
  ASSERT_TRUE(kestrin::test::eventually([&] {
    return !fs::exists(app_data() / "sessions" / "agentic-session-shared" / "_pictrel_warmup.py");
  }));
  ASSERT_TRUE(kestrin::test::stop_child(first->pid()));
  const fs::path copy = folders_.root() / "data" / "copy";
  fs::copy(app_data(), copy, fs::copy_options::recursive);
  fs::rename(app_data(), folders_.root() / "data" / "moved");
  fs::rename(copy, app_data());
  const auto before = kestrin::test::folder_contents(app_data());

  const fs::path second_err = folders_.root() / "second-stderr.log";
  auto second = start(second_err, {}, other_runtime_);
  EXPECT_EQ(second->wait_exit(std::chrono::seconds(60)), 1);
  EXPECT_EQ(ShellStartFolders::read_file(second_err),
            "vexora-studio: " + in_use_by("vexora-studio", first->pid()));
  EXPECT_EQ(kestrin::test::changed_entries(before, kestrin::test::folder_contents(app_data())),
            std::vector<std::string>{});

  ASSERT_EQ(::kill(first->pid(), SIGCONT), 0);
  EXPECT_EQ(first->wait_exit(std::chrono::seconds(30)), 1);
  EXPECT_NE(stderr_text().find(
                "vexora-studio: " + kestrin::data_folder::replaced_sentence(app_data()) + "\n"),
            std::string::npos)
      << stderr_text();
  EXPECT_EQ(kestrin::test::changed_entries(before, kestrin::test::folder_contents(app_data())),
            std::vector<std::string>{});
}

// The backend alone holds the folder, and its lock file was made a link: the desktop start names
// the holder and exits 1 before it writes its device id or its logs into the folder.
TEST_F(DataFolderTest, AStartRefusedOnALinkedLockFileWritesNothingIntoTheFolder) {
  const fs::path scratch = folders_.root() / "kestrind";
  fs::create_directories(scratch);
  kestrin::test::Running holder(scratch, {"--app-data", app_data().string()});
  ASSERT_NE(holder.port(), 0);
  const fs::path lock = app_data() / ".kestrin.lock";
  kestrin::test::write_text(scratch / "lock elsewhere", ShellStartFolders::read_file(lock));
  fs::remove(lock);
  fs::create_symlink(scratch / "lock elsewhere", lock);
  const auto before = kestrin::test::folder_contents(app_data());

  auto second = start(folders_.stderr_log());
  EXPECT_EQ(second->wait_exit(std::chrono::seconds(60)), 1);
  EXPECT_EQ(stderr_text(), "vexora-studio: " + in_use_by("kestrind", holder.pid()));
  EXPECT_EQ(kestrin::test::changed_entries(before, kestrin::test::folder_contents(app_data())),
            std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(app_data() / ".device_id"));
}

// A data folder reached through a link, as a user has it who moved ~/.local/share to another disk
// and linked it back: the first start unpacks the runtime beneath the folder, and every start, on
// the fresh folder and again on the used one, is ready on the library the link names and leaves
// the link as it was; so too for a user who may not change the folder that holds the link (here a
// read-only mount of it).
TEST_F(DataFolderTest, AFolderReachedThroughALinkKeepsTheLinkAndIsTheLibraryServed) {
  for (bool read_only : {false, true}) {
    SCOPED_TRACE(read_only ? "the link's folder read-only" : "the link's folder writable");
    const fs::path root = folders_.root() / (read_only ? "read-only" : "writable");
    const fs::path holder = root / "home";
    const fs::path real = root / "other disk" / "share";
    fs::create_directories(holder);
    fs::create_directories(real);
    const fs::path link = holder / "share";
    fs::create_directory_symlink(real, link);
    const fs::path linked_app = real / "com.vexora.studio";
    std::vector<std::string> env;
    for (auto& e : folders_.env()) {
      if (!e.starts_with("XDG_DATA_HOME=")) env.push_back(std::move(e));
    }
    env.push_back("XDG_DATA_HOME=" + link.string());
    std::vector<std::string> args;
    std::string program;
    if (read_only) {
      program = "/usr/bin/unshare";
      args = {"-m",
              "sh",
              "-c",
              "mount --bind \"$0\" \"$0\" && mount -o remount,bind,ro \"$0\" \"$0\" && "
              "exec \"$@\"",
              holder.string(),
              std::string(KESTRIN_BIN_DIR) + "/vexora-studio"};
    }
    args.push_back("--headless");
    for (auto& a : ShellStartFolders::args(uv_dir_)) args.push_back(std::move(a));
    for (const char* round : {"fresh", "used"}) {
      SCOPED_TRACE(round);
      const fs::path err = root / (std::string(round) + "-stderr.log");
      HeadlessChild child(args, env, err.string(), program);
      child.skip_startup_events = false;
      Seen ready = read_until(child, "backend:step-complete", "Backend ready");
      ASSERT_TRUE(ready.found) << ShellStartFolders::read_file(err).substr(0, 20000);
      EXPECT_TRUE(in_order(steps(ready), {"Python runtime ready", "Backend ready"}));
      EXPECT_TRUE(fs::exists(linked_app / "python-runtime" / ".python_version"));
      EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
      std::error_code ec;
      EXPECT_EQ(fs::read_symlink(link, ec), real);
      const std::string address = ShellStartFolders::read_file(linked_app / ".http-address");
      ASSERT_FALSE(address.empty());
      const auto port = static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
      EXPECT_EQ(kestrin::test::request(port, "GET", "/api/research-sessions").status, 200);
      if (std::string_view(round) == "fresh") {
        ASSERT_EQ(kestrin::test::first_session_status(linked_app, "running"), "running");
      } else {
        // The used library is the one read: the start repaired what the first left running.
        EXPECT_EQ(kestrin::test::first_session_status(linked_app), "interrupted");
      }
      ASSERT_EQ(::kill(child.pid(), SIGKILL), 0);
      EXPECT_EQ(child.wait_exit(std::chrono::seconds(30)), -1);
      // Its backend follows it; the next start needs the folder free.
      EXPECT_TRUE(kestrin::test::eventually([&] {
        return kestrin::data_folder::FolderLock::acquire(linked_app, std::chrono::milliseconds(0))
            .has_value();
      }));
      EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
    }
  }
}

}  // namespace
}  // namespace vexora_studio::test
