#include "platform/path_watch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "support/temp_dir.hpp"

namespace kestrin::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Change {
  std::string name;
  std::function<void(const fs::path& watched)> make;
  bool wakes;
};

class PathWatchTest : public ::testing::TestWithParam<Change> {};

// A change to what the path names wakes the waiter; a change to another entry of the same folder,
// or inside the folder, does not.
TEST_P(PathWatchTest, WakesOnlyForTheWatchedName) {
  test::TempDir dir("path-watch");
  const fs::path watched = dir / "data";
  fs::create_directories(watched / "inside");
  PathWatch watch(watched.string() + "/");
  GetParam().make(watched);
  // True comes from a notice alone, never from the limit.
  EXPECT_EQ(watch.wait(GetParam().wakes ? 60s : 300ms), GetParam().wakes);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, PathWatchTest,
    ::testing::Values(
        Change{"MovedAside", [](const fs::path& w) { fs::rename(w, w.parent_path() / "aside"); },
               true},
        Change{"Removed", [](const fs::path& w) { fs::remove_all(w); }, true},
        Change{"AnotherRenamedOverIt",
               [](const fs::path& w) {
                 fs::create_directories(w.parent_path() / "copy");
                 fs::rename(w, w.parent_path() / "aside");
                 fs::rename(w.parent_path() / "copy", w);
               },
               true},
        Change{"ASiblingMadeAndRenamed",
               [](const fs::path& w) {
                 fs::create_directories(w.parent_path() / "data2");
                 fs::rename(w.parent_path() / "data2", w.parent_path() / "data3");
               },
               false},
        Change{"AnEntryInsideRemoved", [](const fs::path& w) { fs::remove(w / "inside"); }, false}),
    [](const ::testing::TestParamInfo<Change>& info) { return info.param.name; });

TEST(PathWatchInterruptTest, EndsTheWaitUnderWayAndTheNextOne) {
  test::TempDir dir("path-watch");
  PathWatch watch(dir.path());
  watch.interrupt();
  EXPECT_FALSE(watch.wait(60s));
  std::thread later([&] {
    std::this_thread::sleep_for(50ms);
    watch.interrupt();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(watch.wait(60s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  later.join();
}

}  // namespace
}  // namespace kestrin::platform
