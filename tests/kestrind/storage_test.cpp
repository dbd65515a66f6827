// The backend executable on storage that fails it: a damaged database is kept aside, the start
// says so in one sentence and goes on with a new database; a request body that the disk cannot
// take is answered with the system's reason and the folder. The full disk is made by a file size
// limit on the backend's process, which the system enforces for every user, root included.
#include <gtest/gtest.h>
#include <signal.h>

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "db/recovery/damage.hpp"
#include "support/damaged_db.hpp"
#include "support/db.hpp"
#include "support/http_client.hpp"
#include "support/run_kestrind.hpp"
#include "support/temp_dir.hpp"

namespace kestrin {
namespace {

namespace fs = std::filesystem;
using test::Running;

class StorageTest : public ::testing::Test {
 protected:
  fs::path app() const { return scratch_ / "app data"; }
  fs::path database() const { return app() / "databases" / "vexora_studio.db"; }

  // A data folder as a first start leaves it, with its example sessions.
  void first_start() {
    fs::remove_all(app());
    auto r = test::run_kestrind(scratch_.path(), {"--app-data", app().string()}, {});
    ASSERT_EQ(r.code, 0) << r.err;
  }

  std::vector<fs::path> kept_files() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(app() / "databases" / "damaged", ec)) {
      if (e.path().extension() == ".db") out.push_back(e.path());
    }
    return out;
  }

  static std::string error_of(const test::HttpReply& r) {
    auto doc = nlohmann::json::parse(r.body, nullptr, false);
    return doc.is_object() && doc.contains("error") ? doc["error"].get<std::string>() : r.body;
  }

  test::TempDir scratch_{"storage"};
};

TEST_F(StorageTest, ADamagedDatabaseIsKeptAsideAndTheStartGoesOnWithANewOne) {
  struct Case {
    const char* name;
    std::function<std::string(const fs::path&)> damage;
  };
  const Case cases[] = {
      {"sessions table",
       [](const fs::path& f) { return test::damage_table_page(f, "research_sessions"); }},
      {"header", [](const fs::path& f) { return test::damage_header(f); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(first_start());
    const std::string damaged = c.damage(database());

    const fs::path err = scratch_ / "stderr.txt";
    Running backend(scratch_.path(), {"--app-data", app().string()},
                    {.env = std::vector<std::string>{}, .stderr_file = err});
    ASSERT_NE(backend.port(), 0) << test::slurp_file(err);
    for (const char* target : {"/api/research-sessions", "/api/research-projects"}) {
      auto r = test::request(backend.port(), "GET", target);
      EXPECT_EQ(r.status, 200) << target << ": " << r.body;
    }
    backend.end(SIGTERM);

    auto kept = kept_files();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(test::file_bytes(kept[0]), damaged);
    const std::string log = test::slurp_file(err);
    EXPECT_NE(log.find("The database " + database().string() + " was damaged"), std::string::npos)
        << log;
    EXPECT_NE(log.find(kept[0].string()), std::string::npos) << log;
  }
}

// One page of the steps lost among many: after the restart the sessions and every step that
// still reads are there, and standard error says so in a line of its own.
TEST_F(StorageTest, AfterARestartOnADamagedDatabaseTheSessionsAndTheStepsThatReadAreBack) {
  ASSERT_NO_FATAL_FAILURE(first_start());
  std::vector<std::string> ids;
  int64_t steps_before = 0;
  {
    auto conn = test::open_db(database());
    auto st = conn.prepare("SELECT id FROM research_sessions ORDER BY id");
    ASSERT_TRUE(st);
    while (st->step().value_or(false)) ids.push_back(st->get_text(0));
    ASSERT_EQ(ids.size(), 3u);
    const std::string session = ids[0];
    ASSERT_TRUE(conn.exec("BEGIN;"));
    for (int n = 0; n < 300; ++n) {
      ASSERT_TRUE(conn.execute(
          "INSERT INTO research_steps (id, session_id, sequence_number, step_type, content_json, "
          "created_at) VALUES (?, ?, (SELECT MAX(sequence_number) + 1 FROM research_steps WHERE "
          "session_id = ?2), 'system', ?, '2025-06-01 10:00:00')",
          {"extra-" + std::to_string(n), session,
           nlohmann::json({{"content_type", "system"}, {"text", std::string(900, 'x')}}).dump()}));
    }
    ASSERT_TRUE(conn.exec("COMMIT;"));
    auto count = conn.prepare("SELECT COUNT(*) FROM research_steps");
    ASSERT_TRUE(count && count->step().value_or(false));
    steps_before = count->get_int64(0);
  }
  const std::string damaged = test::damage_leaf_page(database(), "research_steps");

  const fs::path err = scratch_ / "stderr.txt";
  Running backend(scratch_.path(), {"--app-data", app().string()},
                  {.env = std::vector<std::string>{}, .stderr_file = err});
  ASSERT_NE(backend.port(), 0) << test::slurp_file(err);
  auto listed = test::request(backend.port(), "GET", "/api/research-sessions");
  ASSERT_EQ(listed.status, 200) << listed.body;
  // The same sessions, not examples seeded anew.
  for (const auto& id : ids) EXPECT_NE(listed.body.find(id), std::string::npos) << id;
  backend.end(SIGTERM);

  auto kept = kept_files();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(test::file_bytes(kept[0]), damaged);
  auto conn = test::open_db(database());
  // Besides the steps that came, each session that lost some has one that says how many.
  auto count = conn.prepare(
      "SELECT COUNT(*) FROM research_steps WHERE NOT (step_type = 'system' AND "
      "coalesce(json_extract(content_json, '$.event'), '') = 'steps_lost')");
  ASSERT_TRUE(count && count->step().value_or(false));
  const int64_t steps_after = count->get_int64(0);
  auto told = conn.prepare(
      "SELECT json_extract(content_json, '$.detail') FROM research_steps WHERE session_id = ? "
      "AND json_extract(content_json, '$.event') = 'steps_lost'");
  ASSERT_TRUE(told && told->bind_all({ids[0]}) && told->step().value_or(false));
  EXPECT_EQ(told->get_text(0), std::to_string(steps_before - steps_after));
  EXPECT_LT(steps_after, steps_before);
  EXPECT_GT(steps_after, steps_before - 20);
  const std::string log = test::slurp_file(err);
  const std::string sentence =
      fmt::format("The database {} was damaged (unreadable pages of research_steps), so it was "
                  "kept aside untouched as {} and what could still be read of it was carried into "
                  "a new one: 3 sessions, {} steps",
                  database().string(), kept[0].string(), steps_after);
  // A line of its own, besides the log's record.
  EXPECT_NE(log.find("\n" + sentence), std::string::npos) << log;
}

// A database emptied while project folders stay is damage, told as such.
TEST_F(StorageTest, AnEmptyDatabaseBesideAProjectFolderIsToldAsDamage) {
  ASSERT_NO_FATAL_FAILURE(first_start());
  fs::create_directories(app() / "projects" / "00000000-0000-4000-8000-0000000000aa" / "uploads");
  fs::resize_file(database(), 0);
  for (const char* companion : {"-wal", "-shm"}) fs::remove(database().string() + companion);

  const fs::path err = scratch_ / "stderr.txt";
  Running backend(scratch_.path(), {"--app-data", app().string()},
                  {.env = std::vector<std::string>{}, .stderr_file = err});
  ASSERT_NE(backend.port(), 0) << test::slurp_file(err);
  auto projects = test::request(backend.port(), "GET", "/api/research-projects");
  EXPECT_NE(projects.body.find("00000000-0000-4000-8000-0000000000aa"), std::string::npos)
      << projects.body.substr(0, 400);
  // The examples of the first start are not seeded again beside their recovered projects.
  auto listed = test::request(backend.port(), "GET", "/api/research-sessions");
  EXPECT_EQ(listed.body.find("\"id\""), std::string::npos) << listed.body.substr(0, 400);
  backend.end(SIGTERM);
  size_t folders = 0;
  for (const auto& e : fs::directory_iterator(app() / "projects")) folders += e.is_directory();
  const std::string log = test::slurp_file(err);
  EXPECT_NE(log.find("\n" + db::recovery::missing_beside_projects_text(database(), true, folders)),
            std::string::npos)
      << log;
}

TEST_F(StorageTest, ARequestBodyTheDiskCannotTakeIsAnsweredWithWhyAndWhere) {
  ASSERT_NO_FATAL_FAILURE(first_start());
  constexpr size_t kLimit = 8u << 20;
  const fs::path err = scratch_ / "stderr.txt";
  // Writes past the limit fail with "File too large" instead of ending the process.
  const std::vector<std::string> wrapper = {
      "/bin/sh", "-c", "trap '' XFSZ; exec prlimit --fsize=" + std::to_string(kLimit) + " \"$@\"",
      "sh"};
  Running backend(scratch_.path(), {"--app-data", app().string()},
                  {.wrapper = wrapper, .stderr_file = err});
  ASSERT_NE(backend.port(), 0) << test::slurp_file(err);

  const std::string boundary = "b0undary";
  std::string body = "--" + boundary +
                     "\r\nContent-Disposition: form-data; name=\"prompt\"\r\n\r\nLook\r\n--" +
                     boundary +
                     "\r\nContent-Disposition: form-data; name=\"files\"; filename=\"big.csv\"\r\n"
                     "Content-Type: text/csv\r\n\r\n";
  body += std::string(kLimit + (256u << 10), 'a');
  body += "\r\n--" + boundary + "--\r\n";
  auto r = test::request(backend.port(), "POST", "/api/research-sessions",
                         {{"Content-Type", "multipart/form-data; boundary=" + boundary}}, body);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(error_of(r),
            "Failed to store the request body: File too large in " + (app() / "spool").string());
}

// Marks a file or folder immutable for as long as it lives (the file system's flag, which holds
// for root too); holds() is false where the file system or the user cannot set it.
class Immutable {
 public:
  explicit Immutable(fs::path path) : path_(std::move(path)) {
    holds_ = std::system(("chattr +i '" + path_.string() + "' 2>/dev/null").c_str()) == 0;
  }
  ~Immutable() {
    if (holds_) (void)std::system(("chattr -i '" + path_.string() + "'").c_str());
  }
  Immutable(const Immutable&) = delete;
  Immutable& operator=(const Immutable&) = delete;
  bool holds() const { return holds_; }

 private:
  fs::path path_;
  bool holds_ = false;
};

TEST_F(StorageTest, AStartOnAReadOnlyDatabaseSaysWhatIsReadOnly) {
  ASSERT_NO_FATAL_FAILURE(first_start());
  struct Case {
    fs::path read_only;
    std::string sentence;
  };
  const Case cases[] = {
      {app() / "databases",
       "unable to open database file (the folder " + (app() / "databases").string() +
           " is read-only: Operation not permitted)"},
      {database(),
       "The database file " + database().string() + " is read-only: Operation not permitted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.read_only.string());
    Immutable flag(c.read_only);
    if (!flag.holds()) GTEST_SKIP() << "the file system takes no immutable flag here";
    auto r = test::run_kestrind(scratch_.path(), {"--app-data", app().string()}, {});
    EXPECT_NE(r.code, 0);
    EXPECT_NE(r.err.find(c.sentence), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace kestrin
