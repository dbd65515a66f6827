// A create registers its project's environment in the metadata file, or fails with nothing left:
// through the real server, with the file's lock held by a real child process, and with many
// clients and other writers of the process at the file at once.
#include <gtest/gtest.h>

#include <atomic>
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

}  // namespace
}  // namespace kestrin::handlers::research_sessions
