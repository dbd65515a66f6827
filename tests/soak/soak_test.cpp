// Twenty clients create, message, answer, rename, stop and delete sessions and projects of each
// other against one backend on a real port, with a gateway that streams its replies slowly enough
// that stops and deletes meet running tasks. For KESTRIN_SOAK_SECONDS (60 unless set): nothing
// answers 5xx or drops the connection, and afterwards every folder under projects belongs to a
// project, every project has its environment entry, and deleting what is left leaves nothing.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/logging.hpp"
#include "metadata/store.hpp"
#include "research_sessions/sessions_fixture.hpp"

namespace kestrin::handlers::research_sessions {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr int kClients = 20;

std::chrono::seconds soak_duration() {
  if (const char* s = std::getenv("KESTRIN_SOAK_SECONDS"); s != nullptr && *s != '\0') {
    return std::chrono::seconds(std::max(1, std::atoi(s)));
  }
  return std::chrono::seconds(60);
}

class SoakTest : public SessionsTest {
 protected:
  void SetUp() override {
    std::vector<std::string> pieces;
    for (int i = 0; i < 8; ++i) pieces.push_back(fakes::sse::text(fmt::format("part {} ", i)));
    pieces.push_back(fakes::sse::finish("stop"));
    pieces.emplace_back(fakes::sse::kDone);
    fakes::FakeReply slow = fakes::GatewayReply::stream(std::move(pieces));
    slow.piece_delay = std::chrono::milliseconds(25);
    default_reply_ = std::move(slow);
    SessionsTest::SetUp();
    // A minute of twenty clients logs megabytes; a failure names its request and answer.
    log::set_stderr_enabled(false);
  }
  void TearDown() override {
    SessionsTest::TearDown();
    log::set_stderr_enabled(true);
  }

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
  std::set<std::string> ids(const std::string& sql) {
    std::set<std::string> out;
    auto st = db_.prepare(sql);
    EXPECT_TRUE(st.has_value());
    while (st->step().value_or(false)) out.insert(st->get_text(0));
    return out;
  }
  std::set<std::string> project_folders() {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(app_data() / "projects", ec)) {
      out.insert(e.path().filename().string());
    }
    return out;
  }
};

TEST_F(SoakTest, TwentyClientsLeaveNo5xxNoOrphanFolderAndEveryEntry) {
  struct Live {
    std::string session, project;
  };
  std::mutex mu;
  std::vector<Live> live;
  std::map<std::string, std::map<int, int>> statuses;  // route, status: count
  std::vector<std::string> failures;
  auto record = [&](const std::string& what, const kestrin::test::HttpReply& r) {
    std::lock_guard lock(mu);
    ++statuses[what][r.status];
    if ((r.status >= 500 || r.status == 0) && failures.size() < 20) {
      failures.push_back(fmt::format("{}: {} {}", what, r.status, r.body));
    }
  };
  auto pick = [&](std::mt19937& rng) -> std::optional<Live> {
    std::lock_guard lock(mu);
    if (live.empty()) return std::nullopt;
    return live[std::uniform_int_distribution<size_t>(0, live.size() - 1)(rng)];
  };
  auto forget = [&](auto&& gone) {
    std::lock_guard lock(mu);
    std::erase_if(live, gone);
  };

  std::atomic<bool> over{false};
  auto client = [&](unsigned seed) {
    std::mt19937 rng(seed);
    while (!over) {
      const auto target = pick(rng);
      const int op = std::uniform_int_distribution<int>(0, 9)(rng);
      if (op >= 2 && !target) continue;
      const std::string session_path = target ? "/api/research-sessions/" + target->session : "";
      switch (op) {
        case 0:
        case 1: {
          // A new project, or a new session in a project another client may be deleting.
          auto r = create(target && op == 1 ? std::optional(target->project) : std::nullopt);
          record("create", r);
          if (r.status == 201) {
            json s = json::parse(r.body, nullptr, false);
            std::lock_guard lock(mu);
            live.push_back({s["id"], s["project_id"]});
          }
          break;
        }
        case 2:
          record("message", message(target->session));
          break;
        case 3:
          record("stop", send("POST", session_path + "/stop"));
          break;
        case 4:
          record("answer", send("POST", session_path + "/response",
                                rng() % 2 ? R"({"responses":{"q":"yes"}})"
                                          : R"({"responses":{},"done":true})"));
          break;
        case 5:
          record("rename", send("PATCH", session_path, R"({"name":"Renamed"})"));
          break;
        case 6:
          record("read", send("GET", session_path + "/steps"));
          record("read", send("GET", "/api/research-sessions"));
          break;
        case 7:
        case 8: {
          auto r = send("DELETE", session_path);
          record("delete session", r);
          if (r.status == 204) forget([&](const Live& l) { return l.session == target->session; });
          break;
        }
        case 9: {
          auto r = send("DELETE", "/api/research-projects/" + target->project);
          record("delete project", r);
          if (r.status == 204) forget([&](const Live& l) { return l.project == target->project; });
          break;
        }
      }
    }
  };
  std::vector<std::thread> clients;
  for (unsigned i = 0; i < kClients; ++i) clients.emplace_back(client, 7000 + i);
  std::this_thread::sleep_for(soak_duration());
  over = true;
  for (auto& t : clients) t.join();
  ASSERT_TRUE(agents_idle());

  for (const auto& [what, by_status] : statuses) {
    std::string line = what + ":";
    for (const auto& [status, n] : by_status) line += fmt::format(" {}x{}", n, status);
    std::cout << line << "\n";
  }
  EXPECT_EQ(failures, std::vector<std::string>{});
  EXPECT_GT(statuses["create"][201], kClients);

  // Rows, folders and entries agree.
  const auto projects = ids("SELECT id FROM research_projects");
  for (const auto& folder : project_folders()) EXPECT_TRUE(projects.contains(folder)) << folder;
  for (const auto& id : projects) EXPECT_TRUE(metadata::get_env_type(id).has_value()) << id;
  EXPECT_EQ(count("SELECT COUNT(*) FROM research_steps WHERE session_id NOT IN "
                  "(SELECT id FROM research_sessions)"),
            0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM research_sessions WHERE status = 'running'"), 0);

  // Deleting what is left leaves no folder, row or entry of a project.
  for (const auto& id : projects) {
    EXPECT_EQ(send("DELETE", "/api/research-projects/" + id).status, 204) << id;
  }
  ASSERT_TRUE(agents_idle());
  EXPECT_EQ(project_folders(), std::set<std::string>{});
  EXPECT_EQ(count("SELECT COUNT(*) FROM research_projects"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM research_sessions"), 0);
  for (const auto& id : projects) EXPECT_FALSE(metadata::get_env_type(id).has_value()) << id;
}

}  // namespace
}  // namespace kestrin::handlers::research_sessions
