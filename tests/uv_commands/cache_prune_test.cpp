#include "uv_commands/cache_prune.hpp"

#include <gtest/gtest.h>

#include "common/app_data.hpp"
#include "common/logging.hpp"
#include "support/python_env.hpp"

namespace kestrin::uv_commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class CachePruneTest : public test::PythonEnvTest {
 protected:
  void SetUp() override { prepare(Uv::Fake); }

  // The prune's records, as "LEVEL message".
  std::vector<std::string> lines(const log::CaptureSink& logs) const {
    std::vector<std::string> out;
    for (const auto& r : logs.records()) {
      if (r.target == "kestrin::server") {
        out.push_back(std::string(r.level == log::Level::Error ? "E " : "I ") + r.message);
      }
    }
    return out;
  }
};

TEST_F(CachePruneTest, EachOutcomeOfTheTwoCommandsIsLoggedAndThePruneAlwaysRuns) {
  const struct {
    std::string name;
    json plan;
    std::vector<std::string> lines;
  } cases[] = {
      {"a size and a silent prune",
       json::array({{{"stdout", "1048576\n"}}, json::object()}),
       {"I UV cache size before prune: 1.00 MB (1048576 bytes)",
        "I UV cache prune completed successfully"}},
      {"a size with a plus and a prune that says what it did",
       json::array({{{"stdout", "  +5368709\n"}}, {{"stdout", "Removed 3 files\n"}}}),
       {"I UV cache size before prune: 5.12 MB (5368709 bytes)",
        "I UV cache prune completed successfully", "I UV cache prune output: Removed 3 files\n"}},
      {"no size at all",
       json::array({json::object(), json::object()}),
       {"I UV cache size before prune:  bytes", "I UV cache prune completed successfully"}},
      {"a size that is no number",
       json::array({{{"stdout", " 12 MiB \n"}}, json::object()}),
       {"I UV cache size before prune: 12 MiB bytes", "I UV cache prune completed successfully"}},
      {"a size past 64 bits",
       json::array({{{"stdout", "18446744073709551616"}}, json::object()}),
       {"I UV cache size before prune: 18446744073709551616 bytes",
        "I UV cache prune completed successfully"}},
      {"both fail",
       json::array({{{"exit", 2}, {"stderr", "error: unknown preview feature\n"}},
                    {{"exit", 3}, {"stderr", "error: cache is locked\n"}}}),
       {"E Failed to get UV cache size (exit code: Some(2))",
        "E UV cache size error: error: unknown preview feature\n",
        "E UV cache prune failed with exit code: Some(3)",
        "E UV cache prune error: error: cache is locked\n"}},
      {"failures without a word",
       json::array({{{"exit", 1}}, {{"exit", 1}}}),
       {"E Failed to get UV cache size (exit code: Some(1))",
        "E UV cache prune failed with exit code: Some(1)"}},
  };
  const std::string cache = (app_ / "uv-cache").string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_fake();
    plan(c.plan);
    log::CaptureSink logs;
    prune_uv_cache(children_, stop_.get_token());
    EXPECT_EQ(lines(logs), c.lines);
    auto made = calls();
    ASSERT_EQ(made.size(), 2u);
    EXPECT_EQ(argv_of(made[0]), (std::vector<std::string>{"cache", "size", "--preview-features",
                                                          "cache-size", "--cache-dir", cache}));
    EXPECT_EQ(argv_of(made[1]), (std::vector<std::string>{"cache", "prune", "--cache-dir", cache}));
  }
}

TEST_F(CachePruneTest, AMissingUvIsTwoErrorsAndAMissingCacheFolderRunsNothing) {
  {
    fs::remove(sidecar_ / "uv");
    log::CaptureSink logs;
    prune_uv_cache(children_, stop_.get_token());
    auto got = lines(logs);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(got[0].starts_with("E Failed to execute UV cache size command: ")) << got[0];
    EXPECT_TRUE(got[1].starts_with("E Failed to execute UV cache prune: ")) << got[1];
    fs::copy_file(test::test_resources() / "fake-uv" / "uv", sidecar_ / "uv");
  }
  {
    // A data folder below a plain file, where no folder can be made.
    test::write_text(root_ / "plain", "");
    set_app_data_path((root_ / "plain" / "app data").string());
    log::CaptureSink logs;
    prune_uv_cache(children_, stop_.get_token());
    EXPECT_EQ(lines(logs), (std::vector<std::string>{
                               "E UV cache prune skipped: could not get custom cache directory"}));
    EXPECT_TRUE(calls().empty());
  }
}

TEST_F(CachePruneTest, TheBackgroundTaskStartsAtOnceAndAStartRefusedIsLoggedNotThrown) {
  plan(json::array({{{"stdout", "7"}}, json::object()}));
  TaskGroup tasks("test");
  log::CaptureSink logs;
  spawn_uv_cache_prune(tasks, children_);
  EXPECT_TRUE(logs.contains("Starting UV cache prune in background...", "kestrin::server"));
  ASSERT_TRUE(tasks.wait_for(std::chrono::seconds(60)));
  EXPECT_TRUE(logs.contains("UV cache prune completed successfully"));
  // A group that is stopping refuses the task: logged, not thrown.
  tasks.stop();
  logs.clear();
  spawn_uv_cache_prune(tasks, children_);
  EXPECT_TRUE(logs.contains("UV cache prune task panicked: ", "kestrin::server"));
}

}  // namespace
}  // namespace kestrin::uv_commands
