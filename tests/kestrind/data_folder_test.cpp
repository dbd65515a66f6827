// One program per data folder: a second kestrind on a folder that a running one holds, whatever
// its environment, says which process uses the folder and exits 1 without touching anything; the
// folder is free again once the holder is gone, however it ended.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>

#include "support/first_session.hpp"
#include "support/http_client.hpp"
#include "support/lock_holder.hpp"
#include "support/run_kestrind.hpp"
#include "support/temp_dir.hpp"
#include "support/text_files.hpp"

namespace kestrin {
namespace {

namespace fs = std::filesystem;
using test::Running;
using test::run_kestrind;
using test::slurp_file;

class DataFolderTest : public ::testing::Test {
 protected:
  fs::path app() const { return scratch_ / "app data"; }

  std::string in_use_by(const std::string& who) const {
    return "kestrind: The data folder " + app().string() + " is in use by " + who +
           "; only one program can use a data folder at a time\n";
  }

  // The status of the first session by id, after `set` has been written to it when given.
  std::string session_status(const std::optional<std::string>& set = std::nullopt) const {
    return test::first_session_status(app(), set);
  }

  test::TempDir scratch_{"data-folder"};
};

TEST_F(DataFolderTest, ASecondStartOnAHeldFolderSaysWhichProcessUsesItAndTouchesNothing) {
  const fs::path runtime = scratch_ / "runtime";
  fs::create_directories(runtime);
  Running first(scratch_.path(), {"--app-data", app().string()},
                {.env = std::vector<std::string>{"XDG_RUNTIME_DIR=" + runtime.string()}});
  ASSERT_NE(first.port(), 0);
  // The first one's session runs; its address is as it wrote it.
  ASSERT_EQ(session_status("running"), "running");
  const std::string address = slurp_file(app() / ".http-address");
  ASSERT_TRUE(address.starts_with("http://127.0.0.1:" + std::to_string(first.port()) + "\n"))
      << address;

  // Another login's environment: no runtime folder at all, as env -i leaves it.
  const fs::path second_scratch = scratch_ / "second";
  fs::create_directories(second_scratch);
  auto second = run_kestrind(second_scratch, {"--app-data", app().string()}, {});
  EXPECT_EQ(second.code, 1) << second.err;
  // Its last word, and the only one past the choice of uv.
  EXPECT_TRUE(second.err.ends_with(in_use_by(std::string(KESTRIN_BIN_DIR) + "/kestrind (process " +
                                             std::to_string(first.pid()) + ")")))
      << second.err;
  EXPECT_EQ(second.err.find("kestrin::api"), std::string::npos) << second.err;
  EXPECT_EQ(second.out, "");

  EXPECT_EQ(session_status(), "running");
  EXPECT_EQ(slurp_file(app() / ".http-address"), address);
  EXPECT_EQ(test::metadata_pid(app()), first.pid());
  EXPECT_EQ(test::request(first.port(), "GET", "/api/research-sessions").status, 200);
}

// The lock file removed, or another file renamed over it (as a sync tool or a restore does),
// under a running holder: the folder stays held.
class LockFileGoneTest : public DataFolderTest, public ::testing::WithParamInterface<bool> {};

TEST_P(LockFileGoneTest, ASecondStartIsStillRefusedAndNamesTheHolder) {
  Running first(scratch_.path(), {"--app-data", app().string()});
  ASSERT_NE(first.port(), 0);
  ASSERT_EQ(session_status("running"), "running");
  const std::string address = slurp_file(app() / ".http-address");
  const fs::path lock = app() / ".kestrin.lock";
  if (GetParam()) {
    const fs::path copy = app() / ".kestrin.lock.synced";
    test::write_text(copy, slurp_file(lock));
    fs::rename(copy, lock);
  } else {
    fs::remove(lock);
  }

  auto second = run_kestrind(scratch_.path(), {"--app-data", app().string()}, {});
  EXPECT_EQ(second.code, 1) << second.err;
  EXPECT_TRUE(second.err.ends_with(in_use_by(std::string(KESTRIN_BIN_DIR) + "/kestrind (process " +
                                             std::to_string(first.pid()) + ")")))
      << second.err;
  EXPECT_EQ(session_status(), "running");
  EXPECT_EQ(slurp_file(app() / ".http-address"), address);
  EXPECT_EQ(test::metadata_pid(app()), first.pid());
  EXPECT_EQ(test::request(first.port(), "GET", "/api/research-sessions").status, 200);
}

INSTANTIATE_TEST_SUITE_P(Ways, LockFileGoneTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Replaced" : "Removed";
                         });

TEST_F(DataFolderTest, AKilledHolderLeavesTheFolderFree) {
  {
    Running first(scratch_.path(), {"--app-data", app().string()});
    ASSERT_NE(first.port(), 0);
    ASSERT_EQ(session_status("running"), "running");
    first.end(SIGKILL);
  }
  auto next = run_kestrind(scratch_.path(), {"--app-data", app().string()}, {});
  EXPECT_EQ(next.code, 0) << next.err;
  // The next start repairs what the killed one left.
  EXPECT_EQ(session_status(), "interrupted");
}

TEST_F(DataFolderTest, AHolderThatNeverSaysWhoItIsIsStillRefused) {
  fs::create_directories(app());
  test::LockHolder holder(app() / ".kestrin.lock", {});
  auto second = run_kestrind(scratch_.path(), {"--app-data", app().string()}, {});
  EXPECT_EQ(second.code, 1) << second.err;
  EXPECT_TRUE(second.err.ends_with(in_use_by("another process"))) << second.err;
  EXPECT_FALSE(fs::exists(app() / "databases"));
}

}  // namespace
}  // namespace kestrin
