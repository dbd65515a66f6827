// Sessions and projects deleted while other requests name them: a row that is gone answers 404,
// no upload makes a deleted folder again, and no agent task outlives its session.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <random>
#include <set>

#include "metadata/store.hpp"
#include "sessions_fixture.hpp"

namespace kestrin::handlers::research_sessions {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class RacesTest : public SessionsTest {
 protected:
  kestrin::test::HttpReply create(std::optional<std::string> project) {
    std::vector<FormPart> parts{{"prompt", std::nullopt, "Chart sales"},
                                {"files", "sales.csv", "region,total\nnorth,3\n"}};
    if (project) parts.push_back({"project_id", std::nullopt, *project});
    return post_form("/api/research-sessions", multipart_body(parts));
  }
  kestrin::test::HttpReply message(const std::string& session) {
    return post_form("/api/research-sessions/" + session + "/message",
                     multipart_body({{"message", std::nullopt, "And by month?"},
                                     {"files", "more.csv", "month,total\njan,1\n"}}));
  }
  // The entries of a folder below the application data folder; none when it is missing.
  std::set<std::string> entries(std::string_view folder) {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(app_data() / folder, ec)) {
      out.insert(e.path().filename().string());
    }
    return out;
  }
  std::set<std::string> ids(const std::string& sql) {
    std::set<std::string> out;
    auto st = db_.prepare(sql);
    EXPECT_TRUE(st.has_value());
    while (st->step().value_or(false)) out.insert(st->get_text(0));
    return out;
  }
};

TEST_F(RacesTest, RequestsNamingADeletedRowAnswer404AndMakeNoFolder) {
  auto made = create(std::nullopt);
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string session = json::parse(made.body)["id"];
  const std::string project = json::parse(made.body)["project_id"];
  ASSERT_TRUE(agents_idle());
  ASSERT_EQ(send("DELETE", "/api/research-projects/" + project).status, 204);
  ASSERT_FALSE(fs::exists(app_data() / "projects" / project));

  struct Case {
    std::string what;
    std::function<kestrin::test::HttpReply()> request;
    std::string error;
  };
  const std::vector<Case> cases{
      {"create in a deleted project", [&] { return create(project); }, "Project not found"},
      {"message to a deleted session", [&] { return message(session); }, "Session not found"},
      {"stop of a deleted session",
       [&] { return send("POST", "/api/research-sessions/" + session + "/stop"); },
       "Session not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto reply = c.request();
    EXPECT_EQ(reply.status, 404) << reply.body;
    EXPECT_EQ(json::parse(reply.body, nullptr, false), json({{"error", c.error}})) << reply.body;
  }
  EXPECT_EQ(entries("projects"), std::set<std::string>{});
  EXPECT_EQ(count("SELECT COUNT(*) FROM research_sessions"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM research_projects"), 0);
  EXPECT_FALSE(metadata::get_env_type(project).has_value());
  EXPECT_EQ(agent_calls(), 1u);
}

// A message or a stop has found its session when the deletion of its project commits (the test's
// own transaction stands in for it, holding the write lock while the request waits to record the
// interruption or the stop): the request answers 404, starts no task, and no upload makes the
// deleted folder again.
TEST_F(RacesTest, ARequestOvertakenByItsProjectsDeletionAnswers404AndMovesNoUpload) {
  const std::vector<std::pair<std::string, std::function<kestrin::test::HttpReply(std::string)>>>
      cases{
          {"message", [&](const std::string& id) { return message(id); }},
          {"stop",
           [&](const std::string& id) {
             return send("POST", "/api/research-sessions/" + id + "/stop");
           }},
      };
  for (const auto& [what, request] : cases) {
    SCOPED_TRACE(what);
    fakes::FakeReply held = gateway_text("never sent");
    held.stall = fakes::FakeReply::Stall::BeforeHead;
    script(std::move(held));
    const size_t calls = agent_calls();
    auto made = create(std::nullopt);
    ASSERT_EQ(made.status, 201) << made.body;
    const std::string session = json::parse(made.body)["id"];
    const std::string project = json::parse(made.body)["project_id"];
    ASSERT_TRUE(eventually([&] { return agent_calls() == calls + 1; }));

    ASSERT_OK(db_.exec("BEGIN IMMEDIATE;"));
    kestrin::test::HttpReply reply;
    std::thread sender([&] { reply = request(session); });
    // The request has found the session once its task is stopped.
    bool stopped = eventually(
        [&] { return !backend_->runtime().agent->lookup_session_entry(session).has_value(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (const std::string& sql :
         {fmt::format("DELETE FROM research_steps WHERE session_id = '{}';", session),
          fmt::format("DELETE FROM research_sessions WHERE id = '{}';", session),
          fmt::format("DELETE FROM research_projects WHERE id = '{}';", project),
          std::string("COMMIT;")}) {
      EXPECT_TRUE(db_.exec(sql).has_value()) << sql;
    }
    fs::remove_all(app_data() / "projects" / project);
    sender.join();

    EXPECT_TRUE(stopped);
    EXPECT_EQ(reply.status, 404) << reply.body;
    EXPECT_EQ(json::parse(reply.body, nullptr, false), json({{"error", "Session not found"}}));
    EXPECT_FALSE(fs::exists(app_data() / "projects" / project));
    ASSERT_TRUE(agents_idle());
    EXPECT_FALSE(backend_->runtime().agent->lookup_session_entry(session).has_value());
  }
}

// A rename or an answer has found its session and waits to write (the test's own transaction
// holds the write lock) while the session is deleted: it answers 404, writes nothing and starts
// no task.
TEST_F(RacesTest, AWriteOvertakenByItsSessionsDeletionAnswers404) {
  const std::vector<std::pair<std::string, std::function<kestrin::test::HttpReply(std::string)>>>
      cases{
          {"rename",
           [&](const std::string& id) {
             return send("PATCH", "/api/research-sessions/" + id, R"({"name":"Renamed"})");
           }},
          {"answer",
           [&](const std::string& id) {
             return send("POST", "/api/research-sessions/" + id + "/response",
                         R"({"responses":{"q1":"yes"}})");
           }},
          {"answer that ends the session",
           [&](const std::string& id) {
             return send("POST", "/api/research-sessions/" + id + "/response",
                         R"({"responses":{},"done":true})");
           }},
      };
  for (const auto& [what, request] : cases) {
    SCOPED_TRACE(what);
    auto made = create(std::nullopt);
    ASSERT_EQ(made.status, 201) << made.body;
    const std::string session = json::parse(made.body)["id"];
    ASSERT_TRUE(agents_idle());
    const size_t calls = agent_calls();

    ASSERT_OK(db_.exec("BEGIN IMMEDIATE;"));
    kestrin::test::HttpReply reply;
    std::thread sender([&] { reply = request(session); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (const std::string& sql :
         {fmt::format("DELETE FROM research_steps WHERE session_id = '{}';", session),
          fmt::format("DELETE FROM research_sessions WHERE id = '{}';", session),
          std::string("COMMIT;")}) {
      EXPECT_TRUE(db_.exec(sql).has_value()) << sql;
    }
    sender.join();

    EXPECT_EQ(reply.status, 404) << reply.body;
    EXPECT_EQ(json::parse(reply.body, nullptr, false), json({{"error", "Session not found"}}));
    EXPECT_EQ(
        count(fmt::format("SELECT COUNT(*) FROM research_steps WHERE session_id = '{}'", session)),
        0);
    ASSERT_TRUE(agents_idle());
    EXPECT_FALSE(backend_->runtime().agent->lookup_session_entry(session).has_value());
    EXPECT_EQ(agent_calls(), calls);
  }
}

// A few clients create, message, stop and delete sessions and projects of each other for a few
// seconds: nothing answers 5xx, and afterwards the folders and rows agree.
TEST_F(RacesTest, ConcurrentCreatesMessagesStopsAndDeletesLeaveRowsAndFoldersInStep) {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> live;  // session, project
  std::atomic<bool> over{false};
  std::mutex failures_mu;
  std::vector<std::string> failures;
  auto check = [&](std::string_view what, const kestrin::test::HttpReply& r) {
    if (r.status >= 500 || r.status == 0) {
      std::lock_guard lock(failures_mu);
      failures.push_back(fmt::format("{}: {} {}", what, r.status, r.body));
    }
  };
  auto pick = [&](std::mt19937& rng) -> std::optional<std::pair<std::string, std::string>> {
    std::lock_guard lock(mu);
    if (live.empty()) return std::nullopt;
    return live[std::uniform_int_distribution<size_t>(0, live.size() - 1)(rng)];
  };
  auto client = [&](unsigned seed) {
    std::mt19937 rng(seed);
    while (!over) {
      auto target = pick(rng);
      switch (std::uniform_int_distribution<int>(0, 5)(rng)) {
        case 0:
        case 1: {
          // A new project, or a new session in a project another client may be deleting.
          auto r = create(target && rng() % 2 ? std::optional(target->second) : std::nullopt);
          check("create", r);
          if (r.status == 201) {
            json s = json::parse(r.body);
            std::lock_guard lock(mu);
            live.emplace_back(s["id"], s["project_id"]);
          }
          break;
        }
        case 2:
          if (target) check("message", message(target->first));
          break;
        case 3:
          if (target) {
            check("stop", send("POST", "/api/research-sessions/" + target->first + "/stop"));
          }
          break;
        case 4:
          if (target) {
            check("delete session", send("DELETE", "/api/research-sessions/" + target->first));
          }
          break;
        case 5:
          if (target) {
            check("delete project", send("DELETE", "/api/research-projects/" + target->second));
          }
          break;
      }
    }
  };
  std::vector<std::thread> clients;
  for (unsigned i = 0; i < 4; ++i) clients.emplace_back(client, 1000 + i);
  // Four seconds of traffic, longer on a loaded machine until some sessions were made at all.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  for (int i = 0; i < 600; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::lock_guard lock(mu);
    if (std::chrono::steady_clock::now() >= until && live.size() > 4) break;
  }
  over = true;
  for (auto& t : clients) t.join();
  ASSERT_TRUE(agents_idle());

  EXPECT_EQ(failures, std::vector<std::string>{});
  const auto projects = ids("SELECT id FROM research_projects");
  EXPECT_GT(live.size(), 4u);
  // Every folder under projects belongs to a project row, and every project has its entry.
  for (const auto& folder : entries("projects")) EXPECT_TRUE(projects.contains(folder)) << folder;
  for (const auto& id : projects) EXPECT_TRUE(metadata::get_env_type(id).has_value()) << id;
  // No task runs for a session that is gone, and no step is left without its session.
  EXPECT_EQ(count("SELECT COUNT(*) FROM research_steps WHERE session_id NOT IN "
                  "(SELECT id FROM research_sessions)"),
            0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM research_sessions WHERE status = 'running'"), 0);
}

}  // namespace
}  // namespace kestrin::handlers::research_sessions
