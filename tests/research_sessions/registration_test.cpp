// A create registers its project's environment in the metadata file, or fails with nothing left:
// through the real server, with the file's lock held by a real child process, and with many
// clients and other writers of the process at the file at once.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "metadata/store.hpp"
#include "sessions_fixture.hpp"
#include "support/lock_holder.hpp"

namespace kestrin::handlers::research_sessions {
namespace {

using namespace std::chrono_literals;

class RegistrationTest : public SessionsTest {
 protected:
  void SetUp() override {
    // Another process's lock is waited for only briefly, so refusals come quickly.
    config_.metadata_lock = {1ms, 5ms, 30ms};
    config_.registration_wait = config_.metadata_lock;
    SessionsTest::SetUp();
  }
  kestrin::test::HttpReply create(const std::vector<FormPart>& parts) {
    return post_form("/api/research-sessions", multipart_body(parts));
  }
};

// Another process holds the metadata file past the wait: the project could not get its
// environment entry, so the create fails and takes back its rows, and no folder is made.
TEST_F(RegistrationTest, ACreateWhoseEnvironmentCannotBeRegisteredLeavesNothing) {
  add_project("p1");
  const auto before = app_data_files();
  {
    kestrin::test::LockHolder holder(app_data() / ".kestrin-metadata", {});
    const std::vector<FormPart> forms[] = {
        {{"prompt", std::nullopt, "new project"}, {"files", "a.csv", "1"}},
        {{"prompt", std::nullopt, "joins"},
         {"project_id", std::nullopt, "p1"},
         {"files", "a.csv", "1"}},
    };
    for (const auto& form : forms) {
      auto reply = create(form);
      EXPECT_EQ(reply.status, 500) << reply.body;
      EXPECT_NE(reply.body.find("Failed to register environment "), std::string::npos);
      EXPECT_NE(reply.body.find(metadata::kLockTimeoutMessage), std::string::npos) << reply.body;
    }
    EXPECT_EQ(holder.release(), 0);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM research_sessions"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM research_projects"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM research_steps"), 0);
  EXPECT_EQ(app_data_files(), before);
  EXPECT_EQ(metadata::read_env_metadata().environments.size(), 0u);
  EXPECT_EQ(agent_calls(), 0u);
}

class CutCreateTest : public SessionsTest {
 protected:
  void SetUp() override {
    // Another process's hold of the metadata file is waited for as long as the test keeps it,
    // so the moment at which the create is cut is the test's.
    config_.metadata_lock = {1ms, 20ms, std::chrono::minutes(10)};
    config_.registration_wait = config_.metadata_lock;
    SessionsTest::SetUp();
  }
};

// A create held up while it registers the project's environment: what the database holds then
// (what a kill at that moment leaves) is the whole session, its human step and files with it,
// for a new project and for an existing one alike.
TEST_F(CutCreateTest, ACreateCutAtItsRegistrationLeavesTheWholeSession) {
  add_project("p1");
  const std::vector<FormPart> forms[] = {
      {{"prompt", std::nullopt, "new project"}, {"files", "a.csv", "1"}},
      {{"prompt", std::nullopt, "joins"},
       {"project_id", std::nullopt, "p1"},
       {"files", "b.csv", "2"}},
  };
  int64_t sessions = 0;
  for (const auto& form : forms) {
    kestrin::test::LockHolder holder(app_data() / ".kestrin-metadata", {});
    kestrin::test::HttpReply reply;
    std::thread creating(
        [&] { reply = post_form("/api/research-sessions", multipart_body(form)); });
    EXPECT_TRUE(
        eventually([&] { return count("SELECT COUNT(*) FROM research_sessions") > sessions; }));
    ++sessions;
    EXPECT_EQ(count("SELECT COUNT(*) FROM research_sessions s WHERE NOT EXISTS (SELECT 1 FROM "
                    "research_steps t WHERE t.session_id = s.id AND t.step_type = 'human')"),
              0);
    EXPECT_EQ(holder.release(), 0);
    creating.join();
    EXPECT_EQ(reply.status, 201) << reply.body;
  }
  EXPECT_TRUE(std::filesystem::exists(app_data() / "projects" / "p1" / "uploads" / "b.csv"));
}

// Many clients creating at once, new projects and an existing one alike, while other writers of
// the process (as previews recording their processes) keep the file busy: every create succeeds
// and every project has its entry, however short the wait for another process's lock is.
TEST_F(RegistrationTest, ClientsCreatingAtOnceAllGetTheirEnvironmentEntries) {
  add_project("p1");
  constexpr int kClients = 20, kEach = 5;
  std::atomic<int> failed{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> busy;
  for (int b = 0; b < 2; ++b) {
    busy.emplace_back([&, b] {
      const metadata::EnvDetails d{"/busy", metadata::EnvType::Project,
                                   std::vector<metadata::Service>{}, std::nullopt};
      while (!done) {
        (void)metadata::try_add_environment_to_metadata("busy-" + std::to_string(b), d);
      }
    });
  }
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < kEach; ++i) {
        std::vector<FormPart> form = {{"prompt", std::nullopt, "question"}};
        if ((c + i) % 4 == 0) form.push_back({"project_id", std::nullopt, "p1"});
        auto reply = create(form);
        if (reply.status != 201) {
          ++failed;
          ADD_FAILURE() << reply.status << " " << reply.body;
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  done = true;
  for (auto& t : busy) t.join();
  EXPECT_EQ(failed.load(), 0);
  ASSERT_TRUE(agents_idle());
  const auto entries = metadata::read_env_metadata().environments;
  auto st = db_.prepare("SELECT id FROM research_projects");
  ASSERT_OK(st);
  size_t projects = 0;
  while (st->step().value_or(false)) {
    ++projects;
    EXPECT_TRUE(entries.contains(st->get_text(0))) << st->get_text(0);
  }
  EXPECT_GT(projects, 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM research_sessions"), kClients * kEach);
}

// Another process holds the metadata file for longer than the database's busy wait while two
// creates with uploads come at once and other writers (a session's deletion and a rename) come
// meanwhile: the creates wait for the file without the database's lock and then succeed, the
// other writers are answered at once, and no answer says the database is locked. The real
// waits of the program: the database's 5 s and the registrations' own.
TEST_F(SessionsTest, WritesUnderAHeldMetadataFileWaitForItWithoutLockingTheDatabase) {
  add_project("p1");
  add_session("gone", "p1");
  add_session("renamed", "p1");
  kestrin::test::LockHolder holder(app_data() / ".kestrin-metadata",
                                   {.hold = 6500ms, .rewrite = std::nullopt});
  std::vector<kestrin::test::HttpReply> creates(2);
  std::vector<std::thread> clients;
  for (size_t i = 0; i < creates.size(); ++i) {
    clients.emplace_back([&, i] {
      const std::string name = "c" + std::to_string(i) + ".csv";
      creates[i] =
          post_form("/api/research-sessions", multipart_body({{"prompt", std::nullopt, "look"},
                                                              {"project_id", std::nullopt, "p1"},
                                                              {"files", name, "1,2\n"}}));
    });
  }
  // A create has written its rows and waits for the file.
  EXPECT_TRUE(eventually([&] { return count("SELECT COUNT(*) FROM research_sessions") >= 3; }));
  const auto removed = send("DELETE", "/api/research-sessions/gone");
  const auto renamed = send("PATCH", "/api/research-sessions/renamed", R"({"name":"New name"})");
  for (auto& t : clients) t.join();
  EXPECT_EQ(removed.status, 204) << removed.body;
  EXPECT_EQ(renamed.status, 200) << renamed.body;
  for (const auto& r : creates) EXPECT_EQ(r.status, 201) << r.body;
  for (const kestrin::test::HttpReply* r : std::initializer_list<const kestrin::test::HttpReply*>{
           &removed, &renamed, &creates[0], &creates[1]}) {
    EXPECT_EQ(r->body.find("database is locked"), std::string::npos) << r->body;
  }
  EXPECT_EQ(holder.release(), 0);
  EXPECT_TRUE(std::filesystem::exists(app_data() / "projects" / "p1" / "uploads" / "c1.csv"));
  EXPECT_TRUE(metadata::read_env_metadata().environments.contains("p1"));
}

// Another program holds the database's write lock past the whole busy wait: a create and a
// message say the library is busy and to try again, never SQLite's own "database is locked".
TEST_F(SessionsTest, ADatabaseHeldPastItsWaitIsAnsweredAsBusy) {
  add_project("p1");
  add_session("s1", "p1");
  auto other = kestrin::test::open_db(app_data() / "databases" / "vexora_studio.db");
  ASSERT_OK(other.exec("BEGIN IMMEDIATE;"));
  const kestrin::test::HttpReply replies[] = {
      post_form("/api/research-sessions",
                multipart_body({{"prompt", std::nullopt, "look"}, {"files", "a.csv", "1"}})),
      post_form("/api/research-sessions/s1/message",
                multipart_body({{"message", std::nullopt, "more"}, {"files", "a.csv", "2"}})),
  };
  ASSERT_OK(other.exec("ROLLBACK;"));
  for (const auto& r : replies) {
    EXPECT_EQ(r.status, 503) << r.body;
    EXPECT_EQ(r.body,
              R"({"error":"The library is busy with other changes; try again in a moment"})");
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM research_sessions"), 1);
  EXPECT_FALSE(std::filesystem::exists(app_data() / "projects" / "p1" / "uploads" / "a.csv"));
}

std::string bytes_of(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A message or a create whose upload has the name of a file that a committed step names, and
// which fails at its step's insert (a write the database refuses) or at its registration (the
// metadata file held by another process past the wait): the earlier file keeps its bytes.
TEST_F(RegistrationTest, AFailedMessageOrCreateLeavesTheEarlierFileOfItsNameAsItWas) {
  auto first = create({{"prompt", std::nullopt, "first"}, {"files", "data.csv", "old,1\n"}});
  ASSERT_EQ(first.status, 201) << first.body;
  const auto made = nlohmann::json::parse(first.body);
  const std::string session = made["id"].get<std::string>();
  const std::string project = made["project_id"].get<std::string>();
  const auto file = app_data() / "projects" / project / "uploads" / "data.csv";
  ASSERT_EQ(bytes_of(file), "old,1\n");
  ASSERT_TRUE(agents_idle());
  // A write the database refuses, as a full disk refuses it: the step of the text below.
  ASSERT_OK(db_.exec(
      "CREATE TRIGGER refuse_step BEFORE INSERT ON research_steps WHEN NEW.content_json LIKE "
      "'%refused write%' BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;"));
  struct Case {
    std::string what;
    bool registry_held;
  };
  for (const Case& c : {Case{"message", false}, Case{"message", true}, Case{"create", true}}) {
    SCOPED_TRACE(c.what + (c.registry_held ? " at its registration" : " at its insert"));
    std::optional<kestrin::test::LockHolder> holder;
    if (c.registry_held)
      holder.emplace(app_data() / ".kestrin-metadata", kestrin::test::LockHolder::Options{});
    const std::string text = c.registry_held ? "a later look" : "a refused write";
    auto reply = c.what == "message" ? post_form("/api/research-sessions/" + session + "/message",
                                                 multipart_body({{"message", std::nullopt, text},
                                                                 {"files", "data.csv", "new,2\n"}}))
                                     : create({{"prompt", std::nullopt, text},
                                               {"project_id", std::nullopt, project},
                                               {"files", "data.csv", "new,2\n"}});
    EXPECT_EQ(reply.status, 500) << reply.body;
    if (holder) {
      EXPECT_EQ(holder->release(), 0);
    }
    EXPECT_EQ(bytes_of(file), "old,1\n");
    EXPECT_EQ(
        count(
            "SELECT COUNT(*) FROM research_steps WHERE content_json LIKE '%new,2%' OR content_json "
            "LIKE '%" +
            text + "%'"),
        0);
  }
  std::vector<std::string> staging;
  for (const auto& e : std::filesystem::directory_iterator(app_data())) {
    if (e.path().filename().string().starts_with(".uploads-")) staging.push_back(e.path());
  }
  EXPECT_TRUE(staging.empty());
}

}  // namespace
}  // namespace kestrin::handlers::research_sessions
