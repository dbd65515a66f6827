// The running backend when its storage fails it: a database that becomes damaged is kept aside
// at the first statement that meets the damage, every route that needs it then says so in one
// sentence, and the next start goes on with a new database; a run that ends because the disk
// takes no more leaves the session an error step that names the cause. The full disk is made by
// a file size limit on the test's process, which the system enforces for every user.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <nlohmann/json.hpp>

#include "backend_fixture.hpp"
#include "db/damage.hpp"
#include "db/research_sessions.hpp"
#include "db/research_steps.hpp"
#include "fakes/fake_gateway.hpp"
#include "json/json.hpp"
#include "support/damaged_db.hpp"
#include "support/db.hpp"
#include "support/http_client.hpp"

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

  void add_session() {
    auto conn = backend_->state()->global_pool.get();
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(conn->get().execute(
        "INSERT INTO research_sessions (id, prompt, status, created_at, updated_at) VALUES (?, "
        "'Look', 'running', '2025-06-01 10:00:00', '2025-06-01 10:00:00')",
        {std::string(kSession)}));
    nlohmann::json human = {
        {"content_type", "human"}, {"text", "Look"},
        {"hidden", false},         {"uploaded_files", nlohmann::json::array()},
        {"source", "typed"},       {"skill_expansions", nlohmann::json::array()}};
    ASSERT_TRUE(db::append_research_step(conn->get(), kSession, "human", json::dump_sorted(human)));
  }
};

TEST_F(StorageTest, ADatabaseDamagedWhileRunningIsKeptAsideAndEveryRouteSaysSo) {
  start();
  ASSERT_NO_FATAL_FAILURE(add_session());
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
  EXPECT_EQ(first.status, 503) << first.body;
  const fs::path kept_folder = database().parent_path() / "damaged";
  std::vector<fs::path> kept;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(kept_folder, ec)) {
    if (e.path().extension() == ".db") kept.push_back(e.path());
  }
  ASSERT_EQ(kept.size(), 1u);
  const std::string sentence = db::damaged_while_running_text(database(), kept[0]);
  EXPECT_EQ(error_of(first), sentence);
  // Every route that needs the database now says the same; what needs none still answers.
  for (const char* target : {"/api/research-sessions", "/api/research-projects",
                             "/api/research-sessions/00000000-0000-4000-8000-000000000001"}) {
    auto r = request(port(), "GET", target);
    EXPECT_EQ(r.status, 503) << target;
    EXPECT_EQ(error_of(r), sentence) << target;
  }
  EXPECT_EQ(request(port(), "GET", "/health").status, 200);

  // The next start carries what still reads into a new database and says so; the damaged one
  // stays as it was found.
  backend_.reset();
  start();
  auto listed = request(port(), "GET", "/api/research-sessions");
  EXPECT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(test::file_bytes(kept[0]), damaged);
  ASSERT_TRUE(backend_->database_notice().has_value());
  EXPECT_NE(backend_->database_notice()->find("kept aside untouched as " + kept[0].string()),
            std::string::npos)
      << *backend_->database_notice();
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
  config_.hosted_service_base_url = gateway.base_url() + "/hosted";
  config_.agent_python = false;
  start();
  backend_->runtime().access_tokens->set_source(
      []() -> std::expected<llm::TokenResponse, llm::AuthError> {
        return llm::TokenResponse{"success", std::nullopt, Secret(std::string("tok"))};
      });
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

}  // namespace
}  // namespace kestrin::api
