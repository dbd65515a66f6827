// The running backend when its storage fails it: a database that becomes damaged is kept aside
// at the first statement that meets the damage, every route that needs it then says so in one
// sentence, and the next start goes on with a new database; a run that ends because the disk
// takes no more leaves the session an error step that names the cause, written at once or, when
// the disk takes not even that, once it takes writes again. The full disk is made by a file size
// limit on the test's process, which the system enforces for every user, or by a small file
// system of the test's own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "backend_fixture.hpp"
#include "common/logging.hpp"
#include "db/recovery/damage.hpp"
#include "db/research_sessions.hpp"
#include "db/research_steps.hpp"
#include "fakes/fake_gateway.hpp"
#include "json/json.hpp"
#include "support/damaged_db.hpp"
#include "support/db.hpp"
#include "support/http_client.hpp"
#include "support/small_disk.hpp"
#include "support/text_files.hpp"

namespace kestrin::api {
namespace {

namespace fs = std::filesystem;
using fakes::GatewayReply;
namespace sse = fakes::sse;
using kestrin::test::request;

constexpr std::string_view kSession = "00000000-0000-4000-8000-000000000001";

std::string error_of(const kestrin::test::HttpReply& r) {
  auto doc = nlohmann::json::parse(r.body, nullptr, false);
  return doc.is_object() && doc.contains("error") ? doc["error"].get<std::string>() : r.body;
}

class StorageTest : public BackendTest {
 protected:
  fs::path database() const { return config_.app_data_path / "databases" / "vexora_studio.db"; }

  // A backend whose agent talks to `gateway`, with a signed-in user and no Python of its own.
  void start_signed_in(const fakes::FakeGateway& gateway) {
    config_.hosted_service_base_url = gateway.base_url() + "/hosted";
    config_.agent_python = false;
    start();
    backend_->runtime().access_tokens->set_source(
        []() -> std::expected<llm::TokenResponse, llm::AuthError> {
          return llm::TokenResponse{"success", std::nullopt, Secret(std::string("tok"))};
        });
  }

  void add_session(const std::vector<std::string>& uploads = {}) {
    auto conn = backend_->state()->global_pool.get();
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(
        conn->get().execute("INSERT INTO research_projects (id, name, created_at, updated_at) "
                            "VALUES ('p-look', 'Look', '2025-06-01 10:00:00', "
                            "'2025-06-01 10:00:00')"));
    ASSERT_TRUE(conn->get().execute(
        "INSERT INTO research_sessions (id, project_id, prompt, status, created_at, updated_at) "
        "VALUES (?, 'p-look', 'Look', 'running', '2025-06-01 10:00:00', '2025-06-01 10:00:00')",
        {std::string(kSession)}));
    nlohmann::json human = {
        {"content_type", "human"}, {"text", "Look"},
        {"hidden", false},         {"uploaded_files", uploads},
        {"source", "typed"},       {"skill_expansions", nlohmann::json::array()}};
    ASSERT_TRUE(db::append_research_step(conn->get(), kSession, "human", json::dump_sorted(human)));
  }

  // The session holds its question and, once each and in this order, the endings with
  // `contents`, and says it failed.
  void expect_ended_once_with(const std::vector<nlohmann::json>& contents) {
    auto conn = backend_->state()->global_pool.get();
    ASSERT_TRUE(conn.has_value());
    auto steps = db::load_session_steps(conn->get(), kSession);
    ASSERT_TRUE(steps.has_value());
    ASSERT_EQ(steps->size(), contents.size() + 1);
    for (size_t i = 0; i < contents.size(); ++i) {
      EXPECT_EQ((*steps)[i + 1].step_type, "system");
      EXPECT_EQ(nlohmann::json::parse((*steps)[i + 1].content_json), contents[i]);
    }
    EXPECT_EQ(db::load_session_by_id(conn->get(), kSession)->status, "error");
  }
};

// Damage met while serving is carried into a new database then and there: the read that met it
// and those that come while the repair runs wait for it and are answered from the new database,
// which holds the session where its records put it; the damaged file stays as it was found, and
// the user is told that it was set aside, then what came back.
TEST_F(StorageTest, ADatabaseDamagedWhileRunningIsCarriedIntoANewOneAndTheRoutesGoOn) {
  std::mutex told_mu;
  std::vector<std::string> told;
  config_.on_database_notice = [&](const std::string& sentence) {
    std::lock_guard lock(told_mu);
    told.push_back(sentence);
  };
  start();
  // The session's upload lies in its project's folder: that tells where it belongs.
  const fs::path uploads = config_.app_data_path / "projects" / "p-look" / "uploads";
  fs::create_directories(uploads);
  test::write_text(uploads / "sales.csv", "month,total\n");
  ASSERT_NO_FATAL_FAILURE(add_session({"sales.csv"}));
  // The pool's connections have read the sessions table before the damage.
  ASSERT_EQ(request(port(), "GET", "/api/research-sessions").status, 200);

  test::damage_table_page(database(), "research_sessions");
  // A write of another connection: the pool's connections read the file anew, as they do after
  // any change that is not their own.
  {
    auto other = test::open_db(database());
    ASSERT_TRUE(other.exec("PRAGMA user_version = 7;"));
  }
  const std::string damaged = test::file_bytes(database());

  auto first = request(port(), "GET", "/api/research-sessions");
  ASSERT_EQ(first.status, 200) << first.body;
  const auto sessions = nlohmann::json::parse(first.body);
  ASSERT_EQ(sessions.size(), 1u) << first.body;
  EXPECT_EQ(sessions[0]["id"], kSession);
  EXPECT_EQ(sessions[0]["prompt"], "Look");
  EXPECT_EQ(sessions[0]["name"], "Recovered session");
  EXPECT_EQ(sessions[0]["project_id"], "p-look");
  auto project = request(port(), "GET", "/api/research-projects/p-look");
  ASSERT_EQ(project.status, 200) << project.body;
  EXPECT_EQ(nlohmann::json::parse(project.body)["session_count"], 1) << project.body;
  auto steps = request(port(), "GET", "/api/research-sessions/" + std::string(kSession) + "/steps");
  ASSERT_EQ(steps.status, 200) << steps.body;
  EXPECT_EQ(nlohmann::json::parse(steps.body).size(), 1u) << steps.body;

  const fs::path kept_folder = database().parent_path() / "damaged";
  std::vector<fs::path> kept;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(kept_folder, ec)) {
    if (e.path().extension() == ".db") kept.push_back(e.path());
  }
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(test::file_bytes(kept[0]), damaged);
  EXPECT_FALSE(db::recovery::kept_file_to_salvage(database()));
  {
    std::lock_guard lock(told_mu);
    ASSERT_EQ(told.size(), 2u);
    EXPECT_EQ(told[0], db::recovery::being_repaired_text(database(), kept[0]));
    EXPECT_TRUE(told[1].starts_with("The database " + database().string() +
                                    " was damaged (unreadable pages of research_sessions), so it "
                                    "was kept aside untouched as " +
                                    kept[0].string()))
        << told[1];
  }
  // The new database takes writes.
  auto renamed = request(port(), "PATCH", "/api/research-sessions/" + std::string(kSession),
                         {{"Content-Type", "application/json"}}, R"({"name":"Sales"})");
  EXPECT_EQ(renamed.status, 200) << renamed.body;

  // Carried once: the next start finds a sound database.
  backend_.reset();
  start();
  EXPECT_FALSE(backend_->database_notice()) << *backend_->database_notice();
  auto listed = request(port(), "GET", "/api/research-sessions");
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(nlohmann::json::parse(listed.body)[0]["name"], "Sales");
  EXPECT_EQ(test::file_bytes(kept[0]), damaged);
}

// A session's or an artifact's row lost to a damaged page: after the restart both are where
// they were, as the routes show them, the session asking its own question.
TEST_F(StorageTest, ALostSessionOrArtifactRowComesBackWhereItsRecordsPutIt) {
  for (const char* lost : {"research_sessions", "project_artifacts"}) {
    SCOPED_TRACE(lost);
    fs::remove_all(dir_.path() / "app data");
    start();
    ASSERT_NO_FATAL_FAILURE(add_session());
    {
      auto conn = backend_->state()->global_pool.get();
      ASSERT_TRUE(conn.has_value());
      auto step = db::append_research_step(
          conn->get(), kSession, "result",
          R"({"content_type":"result_execute_python","filename":"chart.py","status":"success","version":1})");
      ASSERT_TRUE(step.has_value());
      ASSERT_TRUE(conn->get().exec(
          "INSERT INTO project_artifacts (id, project_id, path, created_at) VALUES ('a1', "
          "'p-look', 'chart.py', '2025-06-01 10:00:00');"
          "INSERT INTO project_artifact_versions (id, artifact_id, session_id, code, created_at) "
          "VALUES ('v1', 'a1', '" +
          std::string(kSession) + "', 'print(1)', '2025-06-01 10:00:00');"
          "INSERT INTO project_artifact_outputs (id, artifact_version_id, status, created_at) "
          "VALUES ('o1', 'v1', 'success', '2025-06-01 10:00:00');"));
      ASSERT_TRUE(conn->get().execute(
          "INSERT INTO artifact_version_events (id, artifact_id, version_number, version_id, "
          "session_id, step_id, change_type, created_at) VALUES ('e1', 'a1', 1, 'v1', ?, ?, "
          "'agent_generated', '2025-06-01 10:00:00')",
          {std::string(kSession), step->id}));
    }
    backend_.reset();
    test::damage_table_page(database(), lost);

    start();
    ASSERT_TRUE(backend_->database_notice().has_value());
    auto project = request(port(), "GET", "/api/research-projects/p-look");
    ASSERT_EQ(project.status, 200) << project.body;
    EXPECT_EQ(nlohmann::json::parse(project.body)["session_count"], 1) << project.body;
    auto session = request(port(), "GET", "/api/research-sessions/" + std::string(kSession));
    ASSERT_EQ(session.status, 200) << session.body;
    EXPECT_EQ(nlohmann::json::parse(session.body)["prompt"], "Look");
    EXPECT_EQ(nlohmann::json::parse(session.body)["project_id"], "p-look");
    auto artifacts = request(port(), "GET", "/api/research-projects/p-look/artifacts");
    ASSERT_EQ(artifacts.status, 200) << artifacts.body;
    const auto listed = nlohmann::json::parse(artifacts.body)["artifacts"];
    ASSERT_EQ(listed.size(), 1u) << artifacts.body;
    EXPECT_EQ(listed[0]["path"], "chart.py");
    EXPECT_EQ(listed[0]["has_output"], true);
    auto versions = request(port(), "GET", "/api/research-projects/p-look/artifacts/a1/versions");
    ASSERT_EQ(versions.status, 200) << versions.body;
    EXPECT_EQ(nlohmann::json::parse(versions.body).size(), 1u) << versions.body;
    backend_.reset();
  }
}

// The soft limit on the size of any file this process writes, and SIGXFSZ ignored so that a
// write past it fails with "File too large" instead of ending the process; both put back after.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit lower = saved_;
    lower.rlim_cur = bytes;
    ok_ = ::setrlimit(RLIMIT_FSIZE, &lower) == 0;
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, old_handler_);
  }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  sighandler_t old_handler_ = SIG_DFL;
  bool ok_ = false;
};

TEST_F(StorageTest, ARunThatEndsOnAFullDiskLeavesAStepThatNamesTheCause) {
  fakes::FakeGateway gateway;
  start_signed_in(gateway);
  ASSERT_NO_FATAL_FAILURE(add_session());

  // Room left for the small writes of the loop, not for the reply it must store.
  uintmax_t largest = 0;
  for (const auto& e : fs::recursive_directory_iterator(config_.app_data_path)) {
    if (e.is_regular_file()) largest = std::max(largest, e.file_size());
  }
  const rlim_t limit = largest + (4u << 20);
  std::vector<std::string> pieces;
  for (int i = 0; i < 16; ++i) pieces.push_back(sse::text(std::string(1u << 20, 'x')));
  pieces.emplace_back(sse::kDone);
  gateway.push(GatewayReply::stream(pieces));
  {
    FileSizeLimit full(limit);
    ASSERT_TRUE(full.ok());
    backend_->runtime().agent->start_session_task(std::string(kSession),
                                                  backend_->state()->global_pool);
    ASSERT_TRUE(backend_->runtime().session_tasks->wait_for_idle(std::chrono::seconds(120)));
  }

  auto conn = backend_->state()->global_pool.get();
  ASSERT_TRUE(conn.has_value());
  auto steps = db::load_session_steps(conn->get(), kSession);
  ASSERT_TRUE(steps.has_value());
  ASSERT_FALSE(steps->empty());
  const auto& last = steps->back();
  EXPECT_EQ(last.step_type, "system");
  auto content = nlohmann::json::parse(last.content_json);
  EXPECT_EQ(content["event"], "error");
  const std::string message = content["message"].get<std::string>();
  EXPECT_NE(message.find("File too large in " + database().parent_path().string()),
            std::string::npos)
      << message;
  EXPECT_EQ(db::load_session_by_id(conn->get(), kSession)->status, "error");
}

// The disk full to the last byte, the database's journal emptied first so that every write needs
// room: the run's failure, its error step and the status are all refused. The reason reaches the
// session once the disk takes writes again, at the next read of the session; a rename meanwhile
// answers with the cause.
TEST_F(StorageTest, ARunThatEndsOnAFullDiskShowsWhyOnceTheDiskTakesWritesAgain) {
  // Threads started from here on see the small disk; this test has its process to itself.
  test::SmallDisk disk(dir_.path() / "app data", 16u << 20);
  if (!disk.available()) GTEST_SKIP() << "no right to mount a file system of the test's own";
  fakes::FakeGateway gateway;
  start_signed_in(gateway);
  ASSERT_NO_FATAL_FAILURE(add_session());
  gateway.push(GatewayReply::stream({sse::text("All done."), std::string(sse::kDone)}));
  {
    auto other = test::open_db(database());
    ASSERT_TRUE(other.exec("PRAGMA wal_checkpoint(TRUNCATE);"));
  }
  ASSERT_TRUE(disk.fill());

  backend_->runtime().agent->start_session_task(std::string(kSession),
                                                backend_->state()->global_pool);
  ASSERT_TRUE(backend_->runtime().session_tasks->wait_for_idle(std::chrono::seconds(120)));
  const std::string cause = "database or disk is full (No space left on device in " +
                            database().parent_path().string() + ")";
  auto renamed = request(port(), "PATCH", "/api/research-sessions/" + std::string(kSession),
                         {{"Content-Type", "application/json"}}, R"({"name":"Sales"})");
  EXPECT_EQ(renamed.status, 500);
  EXPECT_EQ(error_of(renamed), "Failed to rename session: Failed to update session name: " + cause);
  // The run has ended, though its row still says "running".
  auto read = request(port(), "GET", "/api/research-sessions/" + std::string(kSession));
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(nlohmann::json::parse(read.body)["status"], "error") << read.body;
  auto listed_sessions = request(port(), "GET", "/api/research-sessions");
  ASSERT_EQ(listed_sessions.status, 200) << listed_sessions.body;
  ASSERT_EQ(nlohmann::json::parse(listed_sessions.body).size(), 1u) << listed_sessions.body;
  EXPECT_EQ(nlohmann::json::parse(listed_sessions.body)[0]["status"], "error");

  disk.free();
  auto steps = request(port(), "GET", "/api/research-sessions/" + std::string(kSession) + "/steps");
  ASSERT_EQ(steps.status, 200) << steps.body;
  const auto listed = nlohmann::json::parse(steps.body);
  ASSERT_FALSE(listed.empty());
  const auto& last = listed.back()["content"];
  EXPECT_EQ(last["event"], "error") << steps.body;
  EXPECT_NE(last["message"].get<std::string>().find(cause), std::string::npos) << steps.body;
  {
    auto conn = backend_->state()->global_pool.get();
    ASSERT_TRUE(conn.has_value());
    EXPECT_EQ(db::load_session_by_id(conn->get(), kSession)->status, "error");
  }
  // Written once: the next read finds nothing more to write.
  auto again = request(port(), "GET", "/api/research-sessions/" + std::string(kSession) + "/steps");
  EXPECT_EQ(nlohmann::json::parse(again.body).size(), listed.size());
  // Stopped while its file system is still there.
  backend_.reset();
}

// Two runs of one session end while the disk is full to the last byte, the second on a provider
// out of credits: both endings are kept, and both reach the session in the order the runs ended,
// at the next read once the disk takes writes again, or at the next start after a stop that
// could only keep them as a file.
class TwoRefusedEndingsTest : public StorageTest, public ::testing::WithParamInterface<bool> {};

TEST_P(TwoRefusedEndingsTest, BothAreWrittenInTheOrderTheRunsEnded) {
  const bool restart = GetParam();
  test::SmallDisk disk(dir_.path() / "app data", 16u << 20);
  if (!disk.available()) GTEST_SKIP() << "no right to mount a file system of the test's own";
  fakes::FakeGateway gateway;
  start_signed_in(gateway);
  ASSERT_NO_FATAL_FAILURE(add_session());
  gateway.push(GatewayReply::stream({sse::text("All done."), std::string(sse::kDone)}));
  gateway.push(GatewayReply::with_status(402, R"({"error":"insufficient_credits"})"));
  {
    auto other = test::open_db(database());
    ASSERT_TRUE(other.exec("PRAGMA wal_checkpoint(TRUNCATE);"));
  }
  ASSERT_TRUE(disk.fill());
  for (int run = 0; run < 2; ++run) {
    backend_->runtime().agent->start_session_task(std::string(kSession),
                                                  backend_->state()->global_pool);
    ASSERT_TRUE(backend_->runtime().session_tasks->wait_for_idle(std::chrono::seconds(120)));
  }
  EXPECT_GE(gateway.request_count(), 2u);
  if (restart) backend_.reset();
  disk.free();
  if (restart) start_signed_in(gateway);

  auto steps = request(port(), "GET", "/api/research-sessions/" + std::string(kSession) + "/steps");
  ASSERT_EQ(steps.status, 200) << steps.body;
  const auto listed = nlohmann::json::parse(steps.body);
  std::vector<std::string> events;
  for (const auto& s : listed) {
    if (s["content"].value("content_type", "") == "system") events.push_back(s["content"]["event"]);
  }
  EXPECT_EQ(events, (std::vector<std::string>{"error", "insufficient_credits"})) << steps.body;
  auto read = request(port(), "GET", "/api/research-sessions/" + std::string(kSession));
  EXPECT_EQ(nlohmann::json::parse(read.body)["status"], "error") << read.body;
  EXPECT_FALSE(fs::exists(database().parent_path() / "unrecorded-endings" /
                          (std::string(kSession) + ".json")));
  backend_.reset();
}

INSTANTIATE_TEST_SUITE_P(Ways, TwoRefusedEndingsTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "AfterARestart" : "AtTheNextRead";
                         });

// An ending as the agent loop keeps one when the database refuses it.
nlohmann::json kept_ending_content() {
  return {{"content_type", "system"},
          {"event", "error"},
          {"message", "Failed to insert research step: disk full"},
          {"title", nullptr}};
}

// What an earlier process could keep of an ending only beside the database, as it left it: the
// next start writes it before it marks the sessions left running as interrupted.
TEST_F(StorageTest, TheNextStartWritesAnEndingKeptBesideTheDatabase) {
  start();
  ASSERT_NO_FATAL_FAILURE(add_session());
  backend_.reset();
  const fs::path kept = database().parent_path() / "unrecorded-endings";
  fs::create_directories(kept);
  const nlohmann::json content = kept_ending_content();
  const nlohmann::json file = {
      {"step_type", "system"}, {"content", json::dump_sorted(content)}, {"status", "error"}};
  {
    std::ofstream out(kept / (std::string(kSession) + ".json"));
    out << file.dump();
  }

  start();
  ASSERT_NO_FATAL_FAILURE(expect_ended_once_with({content}));
  EXPECT_FALSE(fs::exists(kept / (std::string(kSession) + ".json")));
}

// As a kill between the write of a session's kept endings and the removal of their file leaves
// the folder (one ending, as every version keeps it, or two in the order their runs ended), and
// one between the write of a kept file's temporary copy and its rename: each ending is written
// once, and the temporary copy goes.
class KilledAfterTheWriteTest : public StorageTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(KilledAfterTheWriteTest, AStartWritesEachKeptEndingOnceAndSweepsUnfinishedFiles) {
  start();
  ASSERT_NO_FATAL_FAILURE(add_session());
  backend_.reset();
  const fs::path kept = database().parent_path() / "unrecorded-endings";
  fs::create_directories(kept);
  std::vector<nlohmann::json> contents = {kept_ending_content()};
  contents.push_back({{"content_type", "system"},
                      {"event", "insufficient_credits"},
                      {"message", "Out of credits"},
                      {"title", nullptr}});
  contents.resize(GetParam());
  nlohmann::json endings = nlohmann::json::array();
  for (size_t i = 0; i < contents.size(); ++i) {
    endings.push_back({{"step_type", "system"},
                       {"content", json::dump_sorted(contents[i])},
                       {"status", "error"},
                       {"step_id", "00000000-0000-4000-8000-0000000000e" + std::to_string(i)}});
  }
  const std::string file =
      (endings.size() == 1 ? endings[0] : nlohmann::json{{"endings", endings}}).dump();
  const fs::path kept_file = kept / (std::string(kSession) + ".json");
  const fs::path unfinished = kept / ("." + std::string(kSession) + ".json.tmp-Zx81qa");
  test::write_text(kept_file, file);
  start();
  backend_.reset();
  ASSERT_FALSE(fs::exists(kept_file));
  test::write_text(kept_file, file);
  test::write_text(unfinished, file.substr(0, 20));

  start();
  ASSERT_NO_FATAL_FAILURE(expect_ended_once_with(contents));
  EXPECT_FALSE(fs::exists(kept_file));
  EXPECT_FALSE(fs::exists(unfinished));
}

INSTANTIATE_TEST_SUITE_P(Endings, KilledAfterTheWriteTest, ::testing::Values(1u, 2u),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           return info.param == 1 ? "One" : "Two";
                         });

// A session deleted while its agent waits for the provider: the run's ending has nowhere to go,
// which is no refusal of the database to keep for later, nor an error of the run.
TEST_F(StorageTest, ARunWhoseSessionIsDeletedMeanwhileKeepsNoEnding) {
  fakes::FakeGateway gateway;
  start_signed_in(gateway);
  ASSERT_NO_FATAL_FAILURE(add_session());
  GatewayReply stalled = GatewayReply::stream({});
  stalled.stall = fakes::FakeReply::Stall::BeforeHead;
  gateway.push(stalled);
  log::CaptureSink logs;
  backend_->runtime().agent->start_session_task(std::string(kSession),
                                                backend_->state()->global_pool);
  ASSERT_TRUE(gateway.wait_for_stalls(1));
  {
    auto conn = backend_->state()->global_pool.get();
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(conn->get().execute("DELETE FROM research_steps WHERE session_id = ?",
                                    {std::string(kSession)}));
    ASSERT_TRUE(
        conn->get().execute("DELETE FROM research_sessions WHERE id = ?", {std::string(kSession)}));
  }
  gateway.release_stalls();
  ASSERT_TRUE(backend_->runtime().session_tasks->wait_for_idle(std::chrono::seconds(120)));
  backend_.reset();

  EXPECT_TRUE(logs.contains("Agent loop ended for session " + std::string(kSession) +
                            ", which was deleted while it ran"));
  EXPECT_FALSE(logs.contains("Agent loop error for session " + std::string(kSession)));
  EXPECT_FALSE(logs.contains("is kept until it can be written"));
  EXPECT_FALSE(logs.contains("that the database had refused"));
  EXPECT_FALSE(fs::exists(database().parent_path() / "unrecorded-endings" /
                          (std::string(kSession) + ".json")));
}

}  // namespace
}  // namespace kestrin::api
