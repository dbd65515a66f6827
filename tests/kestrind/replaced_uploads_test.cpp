// A message or a create whose upload replaces a file of the same name that committed steps name,
// cut by SIGKILL at the moment the old file is moved aside and at the moment the new one is moved
// into its place: the next start leaves the new file with its step, or the old one as it was.
// The real backend executable, its kill made at the rename itself by a preloaded library.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/db.hpp"
#include "support/http_client.hpp"
#include "support/run_kestrind.hpp"
#include "support/temp_dir.hpp"
#include "support/upload_form.hpp"

namespace kestrin {
namespace {

namespace fs = std::filesystem;
using test::Running;

TEST(ReplacedUploadsTest, AKillBetweenTheMoveAndTheCommitLeavesTheOldFileOrTheNewWithItsStep) {
  test::TempDir scratch;
  const fs::path app = scratch.path() / "app data";
  std::string session_id, project_id;
  {
    Running backend(scratch.path(), {"--app-data", app.string()},
                    {.env = std::vector<std::string>{}});
    ASSERT_NE(backend.port(), 0);
    auto made = test::post_upload_form(backend.port(), "/api/research-sessions",
                                       test::upload_form({{"prompt", "first"}}, "old,1\n"));
    ASSERT_EQ(made.status, 201) << made.body;
    const auto doc = nlohmann::json::parse(made.body);
    session_id = doc["id"].get<std::string>();
    project_id = doc["project_id"].get<std::string>();
    backend.end(SIGTERM);
  }
  const fs::path file = app / "projects" / project_id / "uploads" / "data.csv";
  ASSERT_EQ(test::slurp_file(file), "old,1\n");

  struct Case {
    std::string what;
    std::string kill_after;  // the end of the rename's new name
  };
  const Case cases[] = {
      {"message", ".kept"}, {"message", "data.csv"}, {"create", ".kept"}, {"create", "data.csv"}};
  int round = 0;
  std::string before = "old,1\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what + " cut after the rename to *" + c.kill_after);
    const std::string text = "replace " + std::to_string(++round);
    const std::string bytes = "new," + std::to_string(round) + "\n";
    {
      Running backend(
          scratch.path(), {"--app-data", app.string()},
          {.env = std::vector<std::string>{"LD_PRELOAD=" + std::string(KESTRIN_RENAME_KILL_LIBRARY),
                                           "KESTRIN_TEST_KILL_AFTER_RENAME=" + c.kill_after}});
      ASSERT_NE(backend.port(), 0);
      auto r = c.what == "message"
                   ? test::post_upload_form(backend.port(),
                                            "/api/research-sessions/" + session_id + "/message",
                                            test::upload_form({{"message", text}}, bytes))
                   : test::post_upload_form(
                         backend.port(), "/api/research-sessions",
                         test::upload_form({{"prompt", text}, {"project_id", project_id}}, bytes));
      EXPECT_EQ(r.status, 0) << "not cut: " << r.body;
      EXPECT_EQ(backend.wait_exit(std::chrono::seconds(10)), -1);
    }
    {
      // The next start finishes or takes back what the kill cut.
      Running backend(scratch.path(), {"--app-data", app.string()},
                      {.env = std::vector<std::string>{}});
      ASSERT_NE(backend.port(), 0);
      backend.end(SIGTERM);
    }
    auto conn = test::open_db(app / "databases" / "vexora_studio.db");
    auto st = conn.prepare(
        "SELECT COUNT(*) FROM research_steps WHERE step_type = 'human' AND content_json LIKE ?");
    ASSERT_TRUE(st && st->bind(1, "%" + text + "%") && st->step().value_or(false));
    const bool committed = st->get_int64(0) > 0;
    const std::string now = test::slurp_file(file);
    EXPECT_EQ(now, committed ? bytes : before);
    // A message moves its files before its commit: cut there, it is not written at all.
    if (c.what == "message") {
      EXPECT_FALSE(committed);
    }
    before = now;
    std::vector<std::string> staging;
    for (const auto& e : fs::directory_iterator(app)) {
      if (e.path().filename().string().starts_with(".uploads-")) staging.push_back(e.path());
    }
    EXPECT_TRUE(staging.empty()) << staging.front();
  }
}

}  // namespace
}  // namespace kestrin
