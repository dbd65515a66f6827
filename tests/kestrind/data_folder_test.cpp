// One program per data folder: a second kestrind on a folder that a running one holds, whatever
// its environment and whatever became of the lock file, says which process uses the folder and
// exits 1 without touching anything; so does one on a copy put in place of the held folder, and
// the holder, once it finds its folder replaced, ends without writing into the copy. The folder is
// free again once the holder is gone, however it ended.
// A folder reached through a link keeps the link, and every start serves the library it names.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "data_folder/data_folder_lock.hpp"
#include "support/eventually.hpp"
#include "support/first_session.hpp"
#include "support/http_client.hpp"
#include "support/lock_holder.hpp"
#include "support/process_group.hpp"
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
  std::string in_use_by_kestrind(pid_t pid) const {
    return in_use_by(std::string(KESTRIN_BIN_DIR) + "/kestrind (process " + std::to_string(pid) +
                     ")");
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
  EXPECT_TRUE(second.err.ends_with(in_use_by_kestrind(first.pid()))) << second.err;
  EXPECT_EQ(second.err.find("kestrin::api"), std::string::npos) << second.err;
  EXPECT_EQ(second.out, "");

  EXPECT_EQ(session_status(), "running");
  EXPECT_EQ(slurp_file(app() / ".http-address"), address);
  EXPECT_EQ(test::metadata_pid(app()), first.pid());
  EXPECT_EQ(test::request(first.port(), "GET", "/api/research-sessions").status, 200);
}

// The lock file removed, another file renamed over it (as a sync tool or a restore does), or a
// link put in its place, under a running holder: the folder stays held, and nothing is made in it.
enum class LockFileWay { Removed, Replaced, Link };

class LockFileGoneTest : public DataFolderTest,
                         public ::testing::WithParamInterface<LockFileWay> {};

TEST_P(LockFileGoneTest, ASecondStartIsStillRefusedAndNamesTheHolder) {
  Running first(scratch_.path(), {"--app-data", app().string()});
  ASSERT_NE(first.port(), 0);
  ASSERT_EQ(session_status("running"), "running");
  const std::string address = slurp_file(app() / ".http-address");
  const fs::path lock = app() / ".kestrin.lock";
  const fs::path elsewhere = scratch_ / "lock elsewhere";
  switch (GetParam()) {
    case LockFileWay::Removed:
      fs::remove(lock);
      break;
    case LockFileWay::Replaced: {
      const fs::path copy = app() / ".kestrin.lock.synced";
      test::write_text(copy, slurp_file(lock));
      fs::rename(copy, lock);
      break;
    }
    case LockFileWay::Link:
      test::write_text(elsewhere, slurp_file(lock));
      fs::remove(lock);
      fs::create_symlink(elsewhere, lock);
      break;
  }
  const auto before = test::folder_contents(app());

  auto second = run_kestrind(scratch_.path(), {"--app-data", app().string()}, {});
  EXPECT_EQ(second.code, 1) << second.err;
  EXPECT_TRUE(second.err.ends_with(in_use_by_kestrind(first.pid()))) << second.err;
  EXPECT_EQ(test::changed_entries(before, test::folder_contents(app())),
            std::vector<std::string>{});
  EXPECT_EQ(session_status(), "running");
  EXPECT_EQ(slurp_file(app() / ".http-address"), address);
  EXPECT_EQ(test::metadata_pid(app()), first.pid());
  EXPECT_EQ(test::request(first.port(), "GET", "/api/research-sessions").status, 200);
}

INSTANTIATE_TEST_SUITE_P(Ways, LockFileGoneTest,
                         ::testing::Values(LockFileWay::Removed, LockFileWay::Replaced,
                                           LockFileWay::Link),
                         [](const ::testing::TestParamInfo<LockFileWay>& info) {
                           switch (info.param) {
                             case LockFileWay::Removed:
                               return "Removed";
                             case LockFileWay::Replaced:
                               return "Replaced";
                             case LockFileWay::Link:
                               return "Link";
                           }
                           return "";
                         });

// The held folder moved aside and a copy of it put in its place, as a restore or a sync tool's
// conflict handling does, while the holder is stopped (as a job is), so that the second start
// meets the copy before the holder can notice: the copy carries the holder's record, and the
// start is refused, touching nothing. Let go on, the holder finds its folder replaced, says so
// and ends, and writes nothing into the copy; a start on the copy then works on it and repairs
// what the holder left running there.
TEST_F(DataFolderTest, ACopyPutInPlaceOfAHeldFolderIsRefusedUntilItsHolderHasEnded) {
  const fs::path first_err = scratch_ / "first-stderr.txt";
  Running first(scratch_.path(), {"--app-data", app().string()}, {.stderr_file = first_err});
  ASSERT_NE(first.port(), 0);
  ASSERT_EQ(session_status("running"), "running");
  ASSERT_TRUE(test::stop_child(first.pid()));
  const fs::path copy = scratch_ / "app data copy";
  fs::copy(app(), copy, fs::copy_options::recursive);
  fs::rename(app(), scratch_ / "app data moved");
  fs::rename(copy, app());
  const auto before = test::folder_contents(app());

  const fs::path second_scratch = scratch_ / "second";
  fs::create_directories(second_scratch);
  auto second = run_kestrind(second_scratch, {"--app-data", app().string()}, {});
  EXPECT_EQ(second.code, 1) << second.err;
  EXPECT_TRUE(second.err.ends_with(in_use_by_kestrind(first.pid()))) << second.err;
  EXPECT_EQ(test::changed_entries(before, test::folder_contents(app())),
            std::vector<std::string>{});

  ASSERT_EQ(::kill(first.pid(), SIGCONT), 0);
  EXPECT_EQ(first.wait_exit(std::chrono::seconds(30)), 1);
  EXPECT_TRUE(
      slurp_file(first_err).ends_with("kestrind: " + data_folder::replaced_sentence(app()) + "\n"))
      << slurp_file(first_err);
  EXPECT_EQ(test::changed_entries(before, test::folder_contents(app())),
            std::vector<std::string>{});

  auto next = run_kestrind(second_scratch, {"--app-data", app().string()}, {});
  EXPECT_EQ(next.code, 0) << next.err;
  EXPECT_EQ(session_status(), "interrupted");
}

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

// A data folder reached through a link, as a user has it who moved ~/.local/share to another disk
// and linked it back: the first start unpacks the runtime beneath the folder, and every start,
// on the fresh folder and again on the used one, serves the library the link names and leaves the
// link as it was; so too for a user who may not change the folder that holds the link (here a
// read-only mount of it).
TEST_F(DataFolderTest, AFolderReachedThroughALinkKeepsTheLinkAndServesTheLinkedLibrary) {
  fs::create_directories(scratch_ / "sidecar");
  fs::create_symlink(KESTRIN_UV_PROGRAM, scratch_ / "sidecar" / "uv");
  for (bool read_only : {false, true}) {
    SCOPED_TRACE(read_only ? "the link's folder read-only" : "the link's folder writable");
    const fs::path root = scratch_ / (read_only ? "read-only" : "writable");
    const fs::path holder = root / "home";
    const fs::path real = root / "other disk" / "share";
    fs::create_directories(holder);
    fs::create_directories(real);
    const fs::path link = holder / "share";
    fs::create_directory_symlink(real, link);
    const fs::path linked_app = real / "com.vexora.studio";
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (!std::string_view(*e).starts_with("XDG_")) env.emplace_back(*e);
    }
    env.insert(env.end(), {"XDG_DATA_HOME=" + link.string(),
                           "E2E_KEYRING_PATH=" + (root / "keyring.json").string()});
    std::vector<std::string> wrapper;
    if (read_only) {
      wrapper = {"/usr/bin/unshare",
                 "-m",
                 "/bin/sh",
                 "-c",
                 "mount --bind \"$0\" \"$0\" && mount -o remount,bind,ro \"$0\" \"$0\" && "
                 "exec \"$@\"",
                 holder.string()};
    }
    for (const char* round : {"fresh", "used"}) {
      SCOPED_TRACE(round);
      const fs::path err = root / (std::string(round) + "-stderr.txt");
      Running backend(root,
                      {"--sidecar-path", (scratch_ / "sidecar").string(), "--resources-path",
                       std::string(KESTRIN_BUILD_DIR) + "/resources", "--install-kind", "repeat"},
                      {.wrapper = wrapper, .env = env, .stderr_file = err});
      ASSERT_NE(backend.port(), 0) << slurp_file(err);
      // Unpacked, or ended instead.
      EXPECT_TRUE(test::eventually(
          [&] {
            return fs::exists(linked_app / "python-runtime" / ".python_version") ||
                   backend.wait_exit(std::chrono::milliseconds(0)).has_value() ||
                   slurp_file(err).find("Failed to install") != std::string::npos;
          },
          std::chrono::seconds(60)));
      EXPECT_TRUE(fs::exists(linked_app / "python-runtime" / ".python_version")) << slurp_file(err);
      EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
      std::error_code ec;
      EXPECT_EQ(fs::read_symlink(link, ec), real);
      EXPECT_EQ(test::request(backend.port(), "GET", "/api/research-sessions").status, 200);
      EXPECT_EQ(test::metadata_pid(linked_app), backend.pid());
      if (std::string_view(round) == "fresh") {
        ASSERT_EQ(test::first_session_status(linked_app, "running"), "running");
      } else {
        // The used library is the one read: the start repaired what the first left running.
        EXPECT_EQ(test::first_session_status(linked_app), "interrupted");
      }
      backend.end(SIGKILL);
      EXPECT_EQ(slurp_file(err).find("Failed to install bundled Python"), std::string::npos)
          << slurp_file(err);
      EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
    }
  }
}

}  // namespace
}  // namespace kestrin
