// Twenty clients create, message, answer, rename, stop and delete sessions and projects of each
// other against the backend executable on a real port, with a gateway that streams its replies
// slowly enough that stops and deletes meet running tasks. Halfway through KESTRIN_SOAK_SECONDS
// (60 unless set; KESTRIN_SOAK_CLIENTS changes the number of clients) the backend is killed with
// SIGKILL and started again on the same folder while the clients go on, so that the restarted
// process repairs what the kill left beside the first requests. Only requests under way while it
// was down may fail; afterwards nothing answers 5xx or drops the connection, every folder under
// projects belongs to a project, every project has its environment entry, no session is left
// running, and deleting what is left leaves nothing. Beside it, creates with uploads are cut by
// SIGKILL again and again at moments spread over their course, each kill followed by a start on the
// same folder.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/app_data.hpp"
#include "db/paths.hpp"
#include "db/sqlite.hpp"
#include "fakes/fake_gateway.hpp"
#include "metadata/init.hpp"
#include "metadata/store.hpp"
#include "platform/process.hpp"
#include "support/bare_shared_environment.hpp"
#include "support/eventually.hpp"
#include "support/http_client.hpp"
#include "support/process_group.hpp"
#include "support/python_env.hpp"
#include "support/run_kestrind.hpp"
#include "support/temp_dir.hpp"
#include "support/text_files.hpp"

namespace kestrin {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr int kDefaultClients = 20;

// KESTRIN_SOAK_CLIENTS changes how many clients the main test runs (a run by hand).
int soak_clients() {
  if (const char* s = std::getenv("KESTRIN_SOAK_CLIENTS"); s != nullptr && *s != '\0') {
    return std::max(1, std::atoi(s));
  }
  return kDefaultClients;
}

constexpr std::string_view kBoundary = "----kestrin-soak-boundary";

std::chrono::seconds soak_duration() {
  if (const char* s = std::getenv("KESTRIN_SOAK_SECONDS"); s != nullptr && *s != '\0') {
    return std::chrono::seconds(std::max(2, std::atoi(s)));
  }
  return std::chrono::seconds(60);
}

struct FormPart {
  std::string name;
  std::optional<std::string> filename;
  std::string content;
};

std::string multipart_body(const std::vector<FormPart>& parts) {
  std::string body;
  for (const FormPart& p : parts) {
    body += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"", kBoundary, p.name);
    if (p.filename) body += "; filename=\"" + *p.filename + "\"\r\nContent-Type: text/csv";
    body += "\r\n\r\n" + p.content + "\r\n";
  }
  return body + fmt::format("--{}--\r\n", kBoundary);
}

fakes::FakeReply text_reply(std::string_view text) {
  return fakes::GatewayReply::stream(
      {fakes::sse::text(text), fakes::sse::finish("stop"), std::string(fakes::sse::kDone)});
}

// The reply of every call but the naming: slow enough that stops and deletes meet it.
fakes::FakeReply slow_reply() {
  std::vector<std::string> pieces;
  for (int i = 0; i < 8; ++i) pieces.push_back(fakes::sse::text(fmt::format("part {} ", i)));
  pieces.push_back(fakes::sse::finish("stop"));
  pieces.emplace_back(fakes::sse::kDone);
  fakes::FakeReply slow = fakes::GatewayReply::stream(std::move(pieces));
  slow.piece_delay = std::chrono::milliseconds(25);
  return slow;
}

class SoakTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(app_);
    set_app_data_path(app_.string());
    // The shared session environment the agent's sessions run in, made from the shipped runtime
    // with no packages, as the desktop program leaves it once prepared: the soak is about the
    // requests, not about fetching Python.
    fs::path shared;
    ASSERT_TRUE(test::make_bare_shared_environment(app_, shared));
    ASSERT_TRUE(metadata::initialize_metadata(app_).has_value());
    metadata::EnvDetails details;
    details.env_type = metadata::EnvType::ResearchSession;
    details.path = shared.string();
    metadata::add_environment_to_metadata("agentic-session-shared", details);
    for (char** e = environ; *e != nullptr; ++e) env_.emplace_back(*e);
    env_.insert(env_.end(), {"E2E_KEYRING_PATH=" + (scratch_ / "keyring.json").string(),
                             "HOSTED_SERVICE_BASE_URL=" + gateway_.base_url() + "/hosted"});
  }
  void TearDown() override { set_app_data_path(""); }

  // The backend on the data folder; its standard error goes to the numbered log.
  std::unique_ptr<test::Running> start() {
    const std::string log = fmt::format("backend-{}.log", ++starts_);
    auto backend = std::make_unique<test::Running>(
        scratch_.path(), std::vector<std::string>{"--app-data", app_.string()},
        test::RunningOptions{.wrapper = wrapper_, .env = env_, .stderr_file = scratch_ / log});
    EXPECT_NE(backend->port(), 0) << test::slurp_file(scratch_ / log).substr(0, 20000);
    return backend;
  }

  // A connection refused or broken off answers status 0.
  static test::HttpReply request(uint16_t port, std::string_view method, std::string_view target,
                                 const test::HeaderList& headers, std::string_view body) {
    try {
      return test::request(port, method, target, headers, body);
    } catch (const std::exception&) {
      return {};
    }
  }
  static test::HttpReply send(uint16_t port, std::string_view method, std::string_view target,
                              std::string_view body = {}) {
    test::HeaderList headers;
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return request(port, method, target, headers, body);
  }
  static test::HttpReply post_form(uint16_t port, std::string_view target,
                                   const std::string& body) {
    return request(
        port, "POST", target,
        {{"Content-Type", fmt::format("multipart/form-data; boundary={}", kBoundary)}}, body);
  }
  static test::HttpReply create(uint16_t port, std::optional<std::string> project) {
    std::vector<FormPart> parts{{"prompt", std::nullopt, "Chart sales"},
                                {"files", "sales.csv", "region,total\nnorth,3\n"}};
    if (project) parts.push_back({"project_id", std::nullopt, *project});
    return post_form(port, "/api/research-sessions", multipart_body(parts));
  }
  static test::HttpReply message(uint16_t port, const std::string& session) {
    return post_form(port, "/api/research-sessions/" + session + "/message",
                     multipart_body({{"message", std::nullopt, "And by month?"},
                                     {"files", "more.csv", "month,total\njan,1\n"}}));
  }

  db::Connection open_db() {
    auto conn = db::Connection::open(db::db_uri(app_ / "databases" / "vexora_studio.db"));
    EXPECT_TRUE(conn.has_value());
    return std::move(*conn);
  }
  std::set<std::string> ids(const std::string& sql) {
    std::set<std::string> out;
    auto db = open_db();
    auto st = db.prepare(sql);
    EXPECT_TRUE(st.has_value());
    while (st->step().value_or(false)) out.insert(st->get_text(0));
    return out;
  }
  int64_t count(const std::string& sql) {
    auto db = open_db();
    auto st = db.prepare(sql);
    EXPECT_TRUE(st.has_value());
    EXPECT_TRUE(st->step().value_or(false));
    return st->get_int64(0);
  }
  std::set<std::string> project_folders() {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(app_ / "projects", ec)) {
      out.insert(e.path().filename().string());
    }
    return out;
  }

  // What a project folder holds, a path and its time of change a line, for a failure's message.
  std::string folder_listing(const std::string& id) {
    std::string out = id + " holds:\n";
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(app_ / "projects" / id, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      const auto changed = fs::last_write_time(it->path(), ec);
      out += fmt::format("  {} {}\n", fs::relative(it->path(), app_ / "projects" / id).string(),
                         changed.time_since_epoch().count());
    }
    return out;
  }

  // The backends' log lines that name `what`, or the registry, for a failure's message.
  std::string log_lines_about(std::string_view what) {
    std::string out;
    for (int i = 1; i <= starts_; ++i) {
      std::istringstream in(test::slurp_file(scratch_ / fmt::format("backend-{}.log", i)));
      for (std::string line; std::getline(in, line);) {
        if (line.find(what) != std::string::npos || line.find(".kestrin-metadata") != line.npos) {
          out += fmt::format("backend {}: {}\n", i, line.substr(0, 400));
        }
      }
    }
    return out.substr(0, 20000);
  }

  test::TempDir scratch_{"soak"};
  fs::path app_ = scratch_ / "app";
  std::vector<std::string> env_;
  // What the backend is started behind, when anything.
  std::vector<std::string> wrapper_;
  int starts_ = 0;
  fakes::FakeHttpServer gateway_{[](const fakes::RecordedRequest& r)
                                     -> std::optional<fakes::FakeReply> {
    const std::string source = fakes::prompt_source(r);
    if (source == "generate_session_name") return text_reply("Sales by region");
    return slow_reply();
  }};
};

TEST_F(SoakTest, TwentyClientsThroughAKillAndRestartLeaveNo5xxAndNothingHalfMade) {
  auto backend = start();
  ASSERT_NE(backend->port(), 0);
  // Signed in, with the gateway as the provider; both are kept in the data folder and the
  // keyring file, so the restarted backend has them too.
  ASSERT_EQ(send(backend->port(), "POST", "/auth/access-token", R"({"token": "tok"})").status, 200);
  ASSERT_EQ(send(backend->port(), "POST", "/api/ai-provider/save",
                 json{{"custom_ai_provider_url", gateway_.base_url()}}.dump())
                .status,
            200);

  struct Live {
    std::string session, project;
  };
  std::mutex mu;
  std::vector<Live> live;
  std::map<std::string, std::map<int, int>> statuses;  // route, status: count
  std::map<std::string, std::vector<int64_t>> waits;   // route: milliseconds of each answer
  std::vector<std::string> failures;
  // Even while a backend serves, odd while none does (from just before the kill until the next
  // one listens). A request that began or ended in another phase than it began in may fail.
  std::atomic<int> phase{0};
  std::atomic<uint16_t> port{backend->port()};
  std::atomic<int> tolerated{0};
  auto record = [&](const std::string& what, const test::HttpReply& r, int began,
                    std::chrono::steady_clock::time_point asked) {
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - asked);
    std::lock_guard lock(mu);
    ++statuses[what][r.status];
    waits[what].push_back(took.count());
    if (r.status < 500 && r.status != 0) return;
    if (began % 2 == 1 || phase.load() != began) {
      ++tolerated;
    } else if (failures.size() < 20) {
      failures.push_back(fmt::format("{} (phase {}): {} {}", what, began, r.status, r.body));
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
      const int began = phase.load();
      const uint16_t p = port.load();
      auto asked = std::chrono::steady_clock::now();
      const auto target = pick(rng);
      const int op = std::uniform_int_distribution<int>(0, 9)(rng);
      if (op >= 2 && !target) continue;
      const std::string session_path = target ? "/api/research-sessions/" + target->session : "";
      switch (op) {
        case 0:
        case 1: {
          // A new project, or a new session in a project another client may be deleting.
          auto r = create(p, target && op == 1 ? std::optional(target->project) : std::nullopt);
          record("create", r, began, asked);
          if (r.status == 201) {
            json s = json::parse(r.body, nullptr, false);
            std::lock_guard lock(mu);
            live.push_back({s["id"], s["project_id"]});
          }
          break;
        }
        case 2:
          record("message", message(p, target->session), began, asked);
          break;
        case 3:
          record("stop", send(p, "POST", session_path + "/stop"), began, asked);
          break;
        case 4:
          record(
              "answer",
              send(p, "POST", session_path + "/response",
                   rng() % 2 ? R"({"responses":{"q":"yes"}})" : R"({"responses":{},"done":true})"),
              began, asked);
          break;
        case 5:
          record("rename", send(p, "PATCH", session_path, R"({"name":"Renamed"})"), began, asked);
          break;
        case 6:
          record("read", send(p, "GET", session_path + "/steps"), began, asked);
          asked = std::chrono::steady_clock::now();
          record("read", send(p, "GET", "/api/research-sessions"), began, asked);
          break;
        case 7:
        case 8: {
          auto r = send(p, "DELETE", session_path);
          record("delete session", r, began, asked);
          if (r.status == 204) forget([&](const Live& l) { return l.session == target->session; });
          break;
        }
        case 9: {
          auto r = send(p, "DELETE", "/api/research-projects/" + target->project);
          record("delete project", r, began, asked);
          if (r.status == 204) forget([&](const Live& l) { return l.project == target->project; });
          break;
        }
      }
      if (began % 2 == 1) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  };
  std::vector<std::thread> clients;
  const int client_count = soak_clients();
  for (int i = 0; i < client_count; ++i)
    clients.emplace_back(client, 7000 + static_cast<unsigned>(i));

  // Halfway, the kill and the start on the same folder, with the clients going on.
  std::this_thread::sleep_for(soak_duration() / 2);
  int64_t created_before_kill = 0;
  {
    std::lock_guard lock(mu);
    created_before_kill = statuses["create"][201];
  }
  phase = 1;
  const auto killed_at = std::chrono::steady_clock::now();
  backend->end(SIGKILL);
  backend = start();
  ASSERT_NE(backend->port(), 0);
  port = backend->port();
  phase = 2;
  const auto restarted_at = std::chrono::steady_clock::now();
  std::cout << "down for "
            << std::chrono::duration_cast<std::chrono::milliseconds>(restarted_at - killed_at)
                   .count()
            << " ms\n";
  std::this_thread::sleep_for(soak_duration() / 2);
  over = true;
  for (auto& t : clients) t.join();
  const uint16_t last = backend->port();
  std::cout << "clients done after the restart: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - restarted_at)
                   .count()
            << " ms\n";
  ASSERT_TRUE(test::eventually(
      [&] { return count("SELECT COUNT(*) FROM research_sessions WHERE status = 'running'") == 0; },
      std::chrono::seconds(120)));

  std::cout << "idle after: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - restarted_at)
                   .count()
            << " ms\n";
  for (const auto& [what, by_status] : statuses) {
    std::string line = what + ":";
    for (const auto& [status, n] : by_status) line += fmt::format(" {}x{}", n, status);
    auto& ms = waits[what];
    std::sort(ms.begin(), ms.end());
    if (!ms.empty()) {
      line += fmt::format("; ms p50 {} p99 {} max {}", ms[ms.size() / 2], ms[ms.size() * 99 / 100],
                          ms.back());
    }
    std::cout << line << "\n";
  }
  std::cout << tolerated.load() << " failures while the backend was down\n";
  EXPECT_EQ(failures, std::vector<std::string>{})
      << test::slurp_file(scratch_ / "backend-2.log").substr(0, 20000);
  EXPECT_GT(created_before_kill, client_count);
  // The restarted backend served the clients, not only the requests of its first moments.
  EXPECT_GT(statuses["create"][201], created_before_kill + client_count);
  EXPECT_GE(std::chrono::steady_clock::now() - restarted_at, soak_duration() / 2);

  // Rows, folders and entries agree.
  const auto projects = ids("SELECT id FROM research_projects");
  for (const auto& folder : project_folders()) {
    EXPECT_TRUE(projects.contains(folder)) << folder_listing(folder) << log_lines_about(folder);
  }
  for (const auto& id : projects) {
    EXPECT_TRUE(metadata::get_env_type(id).has_value()) << id << "\n" << log_lines_about(id);
  }
  for (const auto& [name, env] : metadata::read_env_metadata().environments) {
    EXPECT_TRUE(name == "agentic-session-shared" || projects.contains(name))
        << name << "\n"
        << log_lines_about(name);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM research_steps WHERE session_id NOT IN "
                  "(SELECT id FROM research_sessions)"),
            0);

  // Deleting what is left leaves no folder, row or entry of a project.
  for (const auto& id : projects) {
    EXPECT_EQ(send(last, "DELETE", "/api/research-projects/" + id).status, 204) << id;
  }
  for (const auto& id : ids("SELECT id FROM research_sessions")) {
    EXPECT_EQ(send(last, "DELETE", "/api/research-sessions/" + id).status, 204) << id;
  }
  EXPECT_TRUE(test::eventually([&] { return project_folders().empty(); }))
      << fmt::format("{}", fmt::join(project_folders(), ", "));
  EXPECT_EQ(count("SELECT COUNT(*) FROM research_projects"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM research_sessions"), 0);
  for (const auto& id : projects) EXPECT_FALSE(metadata::get_env_type(id).has_value()) << id;
  // It is still whole after all of it: the kill left nothing that ends it later.
  EXPECT_EQ(send(last, "GET", "/api/research-sessions").status, 200);
  EXPECT_EQ(::kill(backend->pid(), 0), 0) << "the restarted backend ended";
}

// Four clients create sessions with two files each, in new projects and in one that exists, and
// the backend is killed at a moment spread over the creates' course, then started again, a few
// dozen times. After each start the rows, project folders, uploads and environment entries agree:
// every session stands with its first step and the files it names, every project with its folder
// and its entry, and no staging folder, project folder or entry of a cut create is left. A
// project folder that no row names and no create made (as a damaged library leaves one) stays.
// So too with the backend as the first process of a container, where every start has the id of
// the one killed before it; the kill there ends the container. Nor does a request body that a
// kill cut off stay in the spool folder.
class CutCreatesTest : public SoakTest, public ::testing::WithParamInterface<bool> {};

TEST_P(CutCreatesTest, CreatesCutByAKillAtAnyMomentLeaveTheWholeSessionOrNothing) {
  const bool first_process = GetParam();
  if (first_process) wrapper_ = {"/usr/bin/unshare", "-pf", "--mount-proc"};
  auto backend = start();
  // However the test ends, the container ends with all of it.
  struct EndAll {
    std::unique_ptr<test::Running>& backend;
    bool group;
    ~EndAll() {
      if (backend) backend->end(SIGKILL, group);
    }
  } end_all{backend, first_process};
  ASSERT_NE(backend->port(), 0);
  auto joined = create(backend->port(), std::nullopt);
  ASSERT_EQ(joined.status, 201) << joined.body;
  const std::string existing = json::parse(joined.body)["project_id"];
  const fs::path lost = app_ / "projects" / "lost-project" / "uploads" / "keep.csv";
  test::write_text(lost, "kept\n");

  auto agree = [&](int round) {
    SCOPED_TRACE(fmt::format("after kill {}", round));
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(app_, ec)) {
      EXPECT_FALSE(e.path().filename().string().starts_with(".uploads-")) << e.path();
    }
    // Nor a request body the kill cut off: the backend serves no request now.
    for (const auto& e : fs::directory_iterator(app_ / "spool", ec)) ADD_FAILURE() << e.path();
    const auto projects = ids("SELECT id FROM research_projects");
    EXPECT_TRUE(projects.contains(existing));
    for (const auto& folder : project_folders()) {
      EXPECT_TRUE(folder == "lost-project" || projects.contains(folder)) << folder;
    }
    for (const auto& id : projects) {
      EXPECT_TRUE(fs::is_directory(app_ / "projects" / id)) << id;
      EXPECT_TRUE(metadata::get_env_type(id).has_value()) << id << "\n" << log_lines_about(id);
    }
    for (const auto& [name, env] : metadata::read_env_metadata().environments) {
      EXPECT_TRUE(name == "agentic-session-shared" || projects.contains(name)) << name;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM research_sessions s WHERE NOT EXISTS (SELECT 1 FROM "
                    "research_steps t WHERE t.session_id = s.id AND t.step_type = 'human')"),
              0);
    auto db = open_db();
    auto st = db.prepare(
        "SELECT s.project_id, t.content_json FROM research_sessions s JOIN research_steps t ON "
        "t.session_id = s.id WHERE t.step_type = 'human'");
    ASSERT_TRUE(st.has_value());
    while (st->step().value_or(false)) {
      const std::string project = st->get_text(0);
      const json step = json::parse(st->get_text(1));
      for (const auto& name : step["uploaded_files"]) {
        const fs::path file = app_ / "projects" / project / "uploads" / name.get<std::string>();
        EXPECT_TRUE(fs::is_regular_file(file)) << file;
      }
    }
    EXPECT_EQ(test::slurp_file(lost), "kept\n");
  };

  const int kRounds = first_process ? 12 : 30;
  constexpr int kCreators = 4;
  const std::string chunk(64 * 1024, 'x');
  int answered = 0;
  for (int round = 0; round < kRounds; ++round) {
    const uint16_t p = backend->port();
    std::atomic<bool> killed{false};
    std::atomic<int> made{0};
    std::vector<std::thread> creators;
    for (int c = 0; c < kCreators; ++c) {
      creators.emplace_back([&, c] {
        for (int i = 0; !killed; ++i) {
          const std::string tag = fmt::format("r{}-c{}-{}", round, c, i);
          std::vector<FormPart> parts{{"prompt", std::nullopt, "Chart " + tag},
                                      {"files", tag + "-a.csv", "a\n" + chunk},
                                      {"files", tag + "-b.csv", "b\n" + chunk}};
          if (i % 2 == 1) parts.push_back({"project_id", std::nullopt, existing});
          if (post_form(p, "/api/research-sessions", multipart_body(parts)).status == 201) ++made;
        }
      });
    }
    // The kill comes 20 to 259 ms into the round, by steps that do not repeat one create's
    // length, so that the creates under way are met before, at and after their commits.
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + (round * 37) % 240));
    const pid_t group = backend->pid();
    backend->end(SIGKILL, first_process);
    killed = true;
    // The container has ended once its first process has, which lets go of the folder a moment
    // after the wrapper that the kill reaped.
    if (first_process) {
      EXPECT_TRUE(
          test::eventually([&] { return !test::group_alive(static_cast<uint32_t>(group)); }));
    }
    for (auto& t : creators) t.join();
    answered += made;
    backend = start();
    ASSERT_NE(backend->port(), 0);
    agree(round);
    if (HasFailure()) break;
  }
  int finished = 0, removed = 0;
  for (int i = 1; i <= starts_; ++i) {
    std::istringstream in(test::slurp_file(scratch_ / fmt::format("backend-{}.log", i)));
    for (std::string line; std::getline(in, line);) {
      finished += line.find("that was cut short") != std::string::npos;
      removed += line.find("upload staging folder(s) left behind") != std::string::npos;
    }
  }
  std::cout << answered << " creates answered 201 over " << kRounds << " kills; " << finished
            << " finished after their commit, staging removed at " << removed << " starts\n";
  EXPECT_TRUE(fs::is_regular_file(lost));
}

INSTANTIATE_TEST_SUITE_P(Backend, CutCreatesTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "AsTheFirstProcessOfAContainer" : "AsAProcess";
                         });

}  // namespace
}  // namespace kestrin
