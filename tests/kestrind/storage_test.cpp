// The backend executable on storage that fails it: a damaged database is kept aside, the start
// says so in one sentence and goes on with a new database; a request body that the disk cannot
// take is answered with the system's reason and the folder. The full disk is made by a file size
// limit on the backend's process, which the system enforces for every user, root included.
#include <gtest/gtest.h>
#include <signal.h>

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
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

  // What a start answers to the list of sessions, and what it wrote to standard error until it
  // was ended as a user's quit ends it.
  struct Listed {
    test::HttpReply reply;
    std::string log;
  };
  Listed start_and_list_sessions() {
    const fs::path err = scratch_ / "stderr.txt";
    Listed out;
    {
      Running backend(scratch_.path(), {"--app-data", app().string()},
                      {.env = std::vector<std::string>{}, .stderr_file = err});
      if (backend.port() != 0) {
        out.reply = test::request(backend.port(), "GET", "/api/research-sessions");
        backend.end(SIGTERM);
      }
    }
    out.log = test::slurp_file(err);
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

  const auto listed = start_and_list_sessions();
  ASSERT_EQ(listed.reply.status, 200) << listed.log << listed.reply.body;
  // The same sessions, not examples seeded anew.
  for (const auto& id : ids) EXPECT_NE(listed.reply.body.find(id), std::string::npos) << id;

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
  const std::string& log = listed.log;
  const std::string sentence =
      fmt::format("The database {} was damaged (unreadable pages of research_steps), so it was "
                  "kept aside untouched as {} and what could still be read of it was carried into "
                  "a new one: 3 sessions, {} steps",
                  database().string(), kept[0].string(), steps_after);
  // A line of its own, besides the log's record.
  EXPECT_NE(log.find("\n" + sentence), std::string::npos) << log;
}

// A lost write of the last page of one long step leaves a row that SQLite reads whole but whose
// time is zero bytes: the session's steps answer, that one as a step that says it could not be
// read, and nothing the decoder met reaches the answer.
TEST_F(StorageTest, AStepWhoseValuesDoNotDecodeAnswersAsOneUnreadableStepAmongTheOthers) {
  ASSERT_NO_FATAL_FAILURE(first_start());
  std::string session;
  std::vector<std::string> ids;
  {
    auto conn = test::open_db(database());
    auto st = conn.prepare("SELECT id FROM research_sessions ORDER BY id LIMIT 1");
    ASSERT_TRUE(st && st->step().value_or(false));
    session = st->get_text(0);
    const char* insert =
        "INSERT INTO research_steps (id, session_id, sequence_number, step_type, content_json, "
        "created_at) VALUES (?, ?, (SELECT MAX(sequence_number) + 1 FROM research_steps WHERE "
        "session_id = ?2), 'system', ?, '2025-06-01 10:00:00')";
    const std::string long_text = std::string(30'000, 'x') + "the long step ends here";
    ASSERT_TRUE(conn.execute(
        insert,
        {"long-step", session,
         nlohmann::json({{"content_type", "system"}, {"event", "note"}, {"message", long_text}})
             .dump()}));
    ASSERT_TRUE(conn.execute(
        insert,
        {"after-long-step", session,
         nlohmann::json({{"content_type", "system"}, {"event", "note"}, {"message", "later"}})
             .dump()}));
    auto all = conn.prepare(
        "SELECT id FROM research_steps WHERE session_id = ? ORDER BY "
        "sequence_number");
    ASSERT_TRUE(all && all->bind_all({session}));
    while (all->step().value_or(false)) ids.push_back(all->get_text(0));
  }
  test::zero_last_overflow_page_holding(database(), "research_steps", "the long step ends here");

  const fs::path err = scratch_ / "stderr.txt";
  Running backend(scratch_.path(), {"--app-data", app().string()},
                  {.env = std::vector<std::string>{}, .stderr_file = err});
  ASSERT_NE(backend.port(), 0) << test::slurp_file(err);
  // Twice: a first answer must not leave the second one worse off.
  for (int round = 0; round < 2; ++round) {
    auto r = test::request(backend.port(), "GET", "/api/research-sessions/" + session + "/steps");
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 400);
    EXPECT_EQ(r.body.find("decod"), std::string::npos);
    EXPECT_EQ(r.body.find("\\u0000"), std::string::npos);
    const auto steps = nlohmann::json::parse(r.body);
    ASSERT_EQ(steps.size(), ids.size());
    for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(steps[i].value("id", ""), ids[i]);
    const auto& lost = steps[ids.size() - 2];
    EXPECT_EQ(lost.value("sequence_number", -1),
              steps[ids.size() - 3].value("sequence_number", -1) + 1);
    EXPECT_EQ(lost.value("step_type", ""), "system");
    EXPECT_EQ(lost.value("/content/event"_json_pointer, ""), "error") << lost.dump();
    EXPECT_EQ(lost.value("/content/message"_json_pointer, ""), "This step could not be read");
    EXPECT_EQ(lost.value("created_at", ""), steps[ids.size() - 3].value("created_at", "?"));
    EXPECT_EQ(steps.back().value("/content/message"_json_pointer, ""), "later")
        << steps.back().dump();
  }
  for (const char* target : {"/api/research-sessions", "/api/research-projects"}) {
    EXPECT_EQ(test::request(backend.port(), "GET", target).status, 200) << target;
  }
  backend.end(SIGTERM);
  const std::string log = test::slurp_file(err);
  EXPECT_NE(log.find("1 step(s) of session " + session + " could not be read"), std::string::npos)
      << log;
  EXPECT_EQ(log.find('\0'), std::string::npos);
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

// A library of 53 sessions of 20 steps each in one project, besides the examples; answers the
// steps of each session as they read (id and content), the sessions' ids in order.
std::map<std::string, std::vector<std::string>> add_library(const fs::path& database) {
  auto conn = test::open_db(database);
  EXPECT_TRUE(
      conn.exec("BEGIN; INSERT INTO research_projects (id, name, created_at, updated_at) VALUES "
                "('00000000-0000-4000-8000-0000000000b1', 'Sales', '2025-06-01 10:00:00', "
                "'2025-06-01 10:00:00');"));
  std::map<std::string, std::vector<std::string>> steps;
  for (int s = 0; s < 53; ++s) {
    const std::string session = fmt::format("00000000-0000-4000-8000-{:012}", s);
    EXPECT_TRUE(conn.execute(
        "INSERT INTO research_sessions (id, prompt, status, project_id, created_at, updated_at) "
        "VALUES (?, 'Look', 'done', '00000000-0000-4000-8000-0000000000b1', '2025-06-01 "
        "10:00:00', '2025-06-01 10:00:00')",
        {session}));
    for (int n = 0; n < 20; ++n) {
      const std::string content =
          nlohmann::json({{"content_type", n == 0 ? "human" : "system"},
                          {"text", fmt::format("{} {}", n, std::string(300, 'x'))}})
              .dump();
      const std::string id = fmt::format("{}-{}", session, n);
      EXPECT_TRUE(conn.execute(
          "INSERT INTO research_steps (id, session_id, sequence_number, step_type, content_json, "
          "created_at) VALUES (?, ?, ?, ?, ?, '2025-06-01 10:00:00')",
          {id, session, int64_t{n}, std::string(n == 0 ? "human" : "system"), content}));
      steps[session].push_back(id);
    }
  }
  EXPECT_TRUE(conn.exec("COMMIT;"));
  return steps;
}

// A page of another table written over a leaf of each index of the steps passes the start's
// check; the reads that meet it set the file aside, and they and every read after are answered
// from the new database that takes its place then and there, with every row. Standard error
// says that the file was set aside, then what came back.
TEST_F(StorageTest, DamageThatPassesTheStartsCheckIsCarriedWhenAReadMeetsIt) {
  ASSERT_NO_FATAL_FAILURE(first_start());
  const auto steps = add_library(database());
  test::damage_index_leaf_with_page_of(database(), "ix_research_steps_session_id",
                                       "research_steps");
  const std::string damaged = test::damage_index_leaf_with_page_of(
      database(), "sqlite_autoindex_research_steps_2", "research_steps");

  const fs::path err = scratch_ / "stderr.txt";
  Running backend(scratch_.path(), {"--app-data", app().string()},
                  {.env = std::vector<std::string>{}, .stderr_file = err});
  ASSERT_NE(backend.port(), 0) << test::slurp_file(err);
  ASSERT_NE(test::slurp_file(err).find("Database check of " + database().string() + ": sound"),
            std::string::npos)
      << test::slurp_file(err);
  // Read at once, as the window reads a project's sessions.
  std::vector<std::pair<std::string, test::HttpReply>> replies(steps.size());
  {
    std::vector<std::thread> readers;
    size_t i = 0;
    for (const auto& [session, ids] : steps) {
      readers.emplace_back([&, i, session = session] {
        replies[i] = {session, test::request(backend.port(), "GET",
                                             "/api/research-sessions/" + session + "/steps")};
      });
      ++i;
    }
    for (auto& t : readers) t.join();
  }
  for (const auto& [session, reply] : replies) {
    ASSERT_EQ(reply.status, 200) << session << ": " << reply.body;
    std::vector<std::string> ids;
    for (const auto& step : nlohmann::json::parse(reply.body)) {
      ids.push_back(step["id"].get<std::string>());
    }
    EXPECT_EQ(ids, steps.at(session)) << session;
  }
  backend.end(SIGTERM);

  auto kept = kept_files();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(test::file_bytes(kept[0]) == damaged);
  const std::string log = test::slurp_file(err);
  EXPECT_NE(log.find("\n" + db::recovery::being_repaired_text(database(), kept[0]) + "\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(fmt::format("\nThe database {} was damaged, so it was kept aside untouched "
                                 "as {} and what could still be read of it was carried into a "
                                 "new one: 56 sessions, ",
                                 database().string(), kept[0].string())),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("in all), every row of it.\n"), std::string::npos) << log;

  // Nothing is left to carry: the next start finds a sound database.
  auto again = test::run_kestrind(scratch_.path(), {"--app-data", app().string()}, {});
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.err.find("was damaged"), std::string::npos) << again.err;
}

// What a start finds in the folder of kept copies: `kept` (a name the keeping aside gives) with
// its mark, and no database where it was.
fs::path set_aside_by_hand(const fs::path& database) {
  const fs::path kept = database.parent_path() / "damaged" / "vexora_studio-20250601-100000.db";
  fs::create_directories(kept.parent_path());
  std::ofstream(kept.string() + ".to-salvage").close();
  return kept;
}

// A file kept aside as a cut left it: its log still beside the place it left (a kill between the
// two renames), or a journal of a transaction that never committed beside it. What comes is what
// the file and its log hold, committed.
TEST_F(StorageTest, AFileKeptAsideAsACutLeftItComesBackAsItWasCommitted) {
  struct Case {
    const char* name;
    bool journal;  // else the log stayed behind
  };
  for (const Case c : {Case{"log left behind", false}, Case{"hot journal", true}}) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(first_start());
    const fs::path kept = set_aside_by_hand(database());
    {
      auto conn = test::open_db(database());
      if (c.journal) {
        ASSERT_TRUE(conn.exec("PRAGMA journal_mode = DELETE;"));
      } else {
        conn.leave_files_as_they_are_on_close();
        ASSERT_TRUE(conn.exec("PRAGMA wal_checkpoint(TRUNCATE); PRAGMA wal_autocheckpoint = 0;"));
      }
      ASSERT_TRUE(conn.exec("BEGIN;"));
      for (int s = 0; s < 200; ++s) {
        ASSERT_TRUE(conn.execute(
            "INSERT INTO research_sessions (id, prompt, status, created_at, updated_at) VALUES "
            "(?, ?, 'done', '2025-06-01 10:00:00', '2025-06-01 10:00:00')",
            {fmt::format("00000000-0000-4000-8000-{:012}", s), std::string(2000, 'p')}));
      }
      ASSERT_TRUE(conn.exec("COMMIT;"));
      if (c.journal) {
        // A transaction that spilled its pages into the file, cut there.
        ASSERT_TRUE(conn.exec(
            "PRAGMA cache_size = 1; BEGIN; UPDATE research_sessions SET prompt = 'cut';"));
        ASSERT_TRUE(fs::exists(database().string() + "-journal"));
        fs::copy_file(database(), kept);
        fs::copy_file(database().string() + "-journal", kept.string() + "-journal");
        ASSERT_TRUE(conn.exec("ROLLBACK;"));
      }
    }
    if (c.journal) {
      fs::remove(database());
    } else {
      // The file moved; its log and index did not.
      ASSERT_GT(fs::file_size(database().string() + "-wal"), 0u);
      fs::rename(database(), kept);
    }
    const std::string pages = test::file_bytes(kept);

    const auto listed = start_and_list_sessions();
    ASSERT_EQ(listed.reply.status, 200) << listed.log << listed.reply.body.substr(0, 400);
    size_t committed = 0;
    for (const auto& session : nlohmann::json::parse(listed.reply.body)) {
      committed += session["prompt"] == std::string(2000, 'p');
      EXPECT_NE(session["prompt"], "cut");
    }
    EXPECT_EQ(committed, 200u);
    EXPECT_TRUE(test::file_bytes(kept) == pages);
    const std::string& log = listed.log;
    EXPECT_NE(log.find("was carried into a new one: 203 sessions"), std::string::npos) << log;
    auto conn = test::open_db(database());
    auto check = conn.prepare("PRAGMA integrity_check");
    ASSERT_TRUE(check && check->step().value_or(false));
    EXPECT_EQ(check->get_text(0), "ok");
  }
}

// A kept copy whose reads fail (here every read of the folder of kept copies, as a failing disk's
// fail with EIO) is no file of which nothing reads: the start stops with one sentence, makes
// nothing and drops nothing, and the next start whose reads succeed carries it.
TEST_F(StorageTest, AKeptCopyThatCannotBeReadNowIsCarriedByALaterStart) {
  ASSERT_NO_FATAL_FAILURE(first_start());
  std::vector<std::string> ids;
  {
    auto conn = test::open_db(database());
    auto st = conn.prepare("SELECT id FROM research_sessions ORDER BY id");
    ASSERT_TRUE(st);
    while (st->step().value_or(false)) ids.push_back(st->get_text(0));
  }
  ASSERT_EQ(ids.size(), 3u);
  test::damage_leaf_page(database(), "research_steps");
  const fs::path kept = set_aside_by_hand(database());
  fs::rename(database(), kept);
  const std::string pages = test::file_bytes(kept);

  auto refused = test::run_kestrind(scratch_.path(), {"--app-data", app().string()},
                                    {"LD_PRELOAD=" + std::string(KESTRIN_READ_FAULT_LIBRARY),
                                     "KESTRIN_TEST_READ_FAULT=/damaged/"});
  EXPECT_NE(refused.code, 0);
  const std::string told = db::recovery::salvage_not_read_text(database(), kept, "");
  EXPECT_NE(refused.err.find(told.substr(0, told.find(" ()"))), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("disk I/O error"), std::string::npos) << refused.err;
  EXPECT_TRUE(fs::exists(kept.string() + ".to-salvage"));
  EXPECT_TRUE(test::file_bytes(kept) == pages);
  EXPECT_FALSE(fs::exists(database()));

  const auto listed = start_and_list_sessions();
  ASSERT_EQ(listed.reply.status, 200) << listed.log << listed.reply.body;
  for (const auto& id : ids) EXPECT_NE(listed.reply.body.find(id), std::string::npos) << id;
  EXPECT_FALSE(fs::exists(kept.string() + ".to-salvage"));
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
