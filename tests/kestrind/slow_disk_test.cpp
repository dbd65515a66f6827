// The disk of a busy machine, which keeps every flush waiting seconds: creates with uploads, a
// message with one and a project's deletion flush their marks and the new projects' environment
// entries while other requests write the library. None of them holds the database's lock while
// its file goes to disk, so the others do not wait past the database's own time-out. The real
// backend executable, its flushes slowed by a preloaded library once it has started.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.hpp"
#include "support/run_kestrind.hpp"
#include "support/temp_dir.hpp"
#include "support/upload_form.hpp"

namespace kestrin::slow_disk {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::Running;

struct Made {
  std::string session_id;
  std::string project_id;
};

Made create(uint16_t port, const std::string& prompt, std::string_view file_bytes = {}) {
  auto r = test::post_upload_form(port, "/api/research-sessions",
                                  test::upload_form({{"prompt", prompt}}, file_bytes));
  EXPECT_EQ(r.status, 201) << r.body;
  if (r.status != 201) return {};
  const json doc = json::parse(r.body);
  return {doc["id"].get<std::string>(), doc["project_id"].get<std::string>()};
}

TEST(SlowDiskTest, WritesThatFlushFilesLeaveTheDatabaseToTheOtherWriters) {
  test::TempDir scratch;
  const fs::path app = scratch.path() / "app data";
  const fs::path slow = scratch.path() / "slow";
  // Two seconds a flush: a mark or an entry (the file, then its folder) takes four, and the
  // database's writers wait five at most.
  Running backend(
      scratch.path(), {"--app-data", app.string()},
      {.env = std::vector<std::string>{"LD_PRELOAD=" + std::string(KESTRIN_SLOW_FLUSH_LIBRARY),
                                       "KESTRIN_TEST_SLOW_FLUSH_WHILE=" + slow.string(),
                                       "KESTRIN_TEST_FLUSH_DELAY_MS=2000"}});
  ASSERT_NE(backend.port(), 0);
  const uint16_t port = backend.port();
  const Made to_delete = create(port, "to delete");
  const Made to_rename = create(port, "to rename");
  const Made to_message = create(port, "to message", "a,1\n");
  const Made project_to_delete = create(port, "project to delete");
  ASSERT_FALSE(project_to_delete.project_id.empty());

  std::ofstream(slow).put('1');
  auto later = [](auto fn) { return std::async(std::launch::async, std::move(fn)); };
  auto first_create = later([&] { return create(port, "first", "x,1\n"); });
  auto second_create = later([&] { return create(port, "second", "y,1\n"); });
  auto project_deleted = later([&] {
    return test::request(port, "DELETE", "/api/research-projects/" + project_to_delete.project_id)
        .status;
  });
  auto message = later([&] {
    return test::post_upload_form(port,
                                  "/api/research-sessions/" + to_message.session_id + "/message",
                                  test::upload_form({{"message", "again"}}, "a,2\n"))
        .status;
  });
  // While the others' files are being flushed.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const auto deleted =
      test::request(port, "DELETE", "/api/research-sessions/" + to_delete.session_id);
  const auto renamed =
      test::request(port, "PATCH", "/api/research-sessions/" + to_rename.session_id,
                    {{"Content-Type", "application/json"}}, R"({"name":"renamed"})");
  EXPECT_EQ(deleted.status, 204) << deleted.body;
  EXPECT_EQ(renamed.status, 200) << renamed.body;

  const Made first = first_create.get(), second = second_create.get();
  EXPECT_EQ(project_deleted.get(), 204);
  EXPECT_EQ(message.get(), 200);
  fs::remove(slow);
  for (const Made& m : {first, second}) {
    EXPECT_EQ(test::request(port, "GET", "/api/research-sessions/" + m.session_id).status, 200);
    std::ifstream in(app / "projects" / m.project_id / "uploads" / "data.csv");
    EXPECT_TRUE(in.good()) << m.project_id;
  }
  EXPECT_EQ(test::request(port, "GET", "/api/research-sessions/" + to_delete.session_id).status,
            404);
  EXPECT_FALSE(fs::exists(app / "projects" / project_to_delete.project_id));
  std::error_code ec;
  EXPECT_TRUE(fs::is_empty(app / "pending_deletions", ec) ||
              !fs::exists(app / "pending_deletions"));
  backend.end(SIGTERM);
}

}  // namespace
}  // namespace kestrin::slow_disk
