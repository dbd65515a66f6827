#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "preview_env.hpp"
#include "support/eventually.hpp"

namespace kestrin::test {
namespace {

using json = nlohmann::ordered_json;

std::string page_of(uint16_t port) {
  try {
    auto reply = request(port, "GET", "/_flarn-layout");
    return reply.status == 200 ? reply.body : std::string();
  } catch (const std::exception&) {
    return {};
  }
}

TEST_F(PreviewRoutesTest, RestartRunsTheAppAndARestartReplacesItsProcess) {
  ASSERT_NO_FATAL_FAILURE(start());
  write_text(project_dir() / "artifacts" / "app.py", std::string(kServingApp));

  auto reply = restart();
  ASSERT_EQ(reply.status, 200) << reply.body;
  json first = json::parse(reply.body);
  std::vector<std::string> keys;
  for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"port", "error", "preview_log"}));
  ASSERT_TRUE(first["port"].is_number()) << reply.body;
  EXPECT_TRUE(first["error"].is_null());
  const uint16_t port = first["port"];
  EXPECT_NE(first["preview_log"].get<std::string>().find("Preview started for project p1 on port " +
                                                         std::to_string(port)),
            std::string::npos);
  EXPECT_NE(page_of(port).find("hello from the preview"), std::string::npos);
  const uint32_t group = preview_group();
  ASSERT_NE(group, 0u);

  EXPECT_EQ(send("GET", "/api/preview/active-ports").body, "[" + std::to_string(port) + "]");
  auto logs = json::parse(send("GET", "/api/projects/p1/preview/logs").body);
  EXPECT_EQ(logs["project_id"], "p1");
  EXPECT_NE(logs["logs"].get<std::string>().find("Preview started for project p1"),
            std::string::npos);

  // Through the session route's twin with the project's variables given: a new process.
  auto again = json::parse(restart(R"({"filename":"app.py","env_vars":{}})").body);
  ASSERT_TRUE(again["port"].is_number()) << again.dump();
  EXPECT_NE(page_of(again["port"]).find("hello from the preview"), std::string::npos);
  EXPECT_NE(preview_group(), group);
  EXPECT_FALSE(group_alive(group));
}

TEST_F(PreviewRoutesTest, AnAppThatRaisesAtStartIsReportedByTheFailuresRoute) {
  // The checks end when the process does, long before their attempts run out.
  ASSERT_NO_FATAL_FAILURE(start());
  write_text(project_dir() / "artifacts" / "app.py",
             "import flarn\n\nraise ValueError(\"boom at start\")\n");

  auto answer = json::parse(restart().body);
  EXPECT_TRUE(answer["port"].is_null());
  // The process ended: said at once, with its log beside the text.
  const std::string error = answer["error"];
  EXPECT_TRUE(error.starts_with("Flarn app process started but failed health checks on port "))
      << answer.dump();
  const std::string log = answer["preview_log"];
  EXPECT_NE(log.find("ValueError: boom at start"), std::string::npos) << log;

  json failures;
  ASSERT_TRUE(eventually([&] {
    failures = json::parse(send("GET", "/api/projects/p1/preview/failures").body);
    return !failures["failures"].empty();
  }));
  const std::string ts = failures["failures"][0]["timestamp"];
  ASSERT_EQ(ts.size(), 19u) << failures.dump();
  json failure;
  failure["component_key"] = "app";
  // The error line is cut at its first colon, which lies inside the line's time stamp.
  failure["error_message"] =
      "[" + ts.substr(0, 13) + ": " + ts.substr(14) + "] ValueError: boom at start";
  failure["error_type"] = "python_error";
  failure["file_path"] = (project_dir() / "artifacts" / "app.py").string();
  failure["category"] = "app";
  failure["timestamp"] = ts;
  json expected;
  expected["project_id"] = "p1";
  expected["failures"] = json::array({failure});
  EXPECT_EQ(failures.dump(), expected.dump());

  auto bad = send("GET", "/api/projects/%2E%2E/preview/failures");
  EXPECT_EQ(bad.status, 400);
}

TEST_F(PreviewRoutesTest, AnAppThatFailsAtImportIsToldAtOnceAtTheProgramsOwnTimings) {
  // The program's own status tick, health pause and attempts: such a process has ended before
  // the first status read, and its run must not wait out the 30 s given to a slow start.
  const previews::preview_process::PreviewSettings own;
  config_.previews.run_tick = own.run_tick;
  config_.previews.health_pause = own.health_pause;
  config_.previews.health_attempts = own.health_attempts;
  ASSERT_NO_FATAL_FAILURE(start());
  const struct {
    std::string_view name;
    std::string_view app;
    std::string_view logged;
  } cases[] = {
      {"a package that is not there", "import no_such_package\n",
       "ModuleNotFoundError: No module named 'no_such_package'"},
      {"a raise after the framework", "import flarn\nraise ValueError('no data')\n",
       "ValueError: no data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    write_text(project_dir() / "artifacts" / "app.py", std::string(c.app));
    const auto asked = std::chrono::steady_clock::now();
    auto answer = json::parse(restart().body);
    const auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_TRUE(answer["port"].is_null()) << answer.dump();
    // The port the process was started on, from the preview's range of this test.
    const std::string error = answer["error"];
    const std::string prefix = "Flarn app process started but failed health checks on port ";
    ASSERT_TRUE(error.starts_with(prefix)) << answer.dump();
    const int on = std::stoi(error.substr(prefix.size()));
    EXPECT_EQ(error, prefix + std::to_string(on));
    EXPECT_GE(on, config_.previews.first_port);
    EXPECT_LE(on, config_.previews.last_port);
    const std::string log = answer["preview_log"];
    EXPECT_NE(log.find("on port " + std::to_string(on)), std::string::npos) << log;
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    // Far below the wait for a start, however busy the machine.
    EXPECT_LT(took, std::chrono::seconds(15));
  }
}

TEST_F(PreviewRoutesTest, DeletingTheProjectEndsItsPreview) {
  ASSERT_NO_FATAL_FAILURE(start());
  write_text(project_dir() / "artifacts" / "app.py", std::string(kServingApp));
  auto answer = json::parse(restart().body);
  ASSERT_TRUE(answer["port"].is_number()) << answer.dump();
  const uint32_t group = preview_group();
  ASSERT_NE(group, 0u);
  ASSERT_TRUE(group_alive(group));

  EXPECT_EQ(send("DELETE", "/api/research-projects/p1").status, 204);
  EXPECT_FALSE(group_alive(group));
  EXPECT_EQ(send("GET", "/api/preview/active-ports").body, "[]");
}

// An app whose module serves 503 on every path while it is imported, so that the preview never
// passes its health check; each request it gets adds a byte to app.py.hits beside it.
constexpr std::string_view kUnhealthyApp = R"py(import http.server, os
hits = __file__ + ".hits"
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        with open(hits, "a") as f:
            f.write("x")
        self.send_response(503)
        self.send_header("Content-Length", "0")
        self.end_headers()
    def log_message(self, *args):
        pass
http.server.HTTPServer(("127.0.0.1", int(os.environ["PORT"])), Handler).serve_forever()
)py";

TEST_F(PreviewRoutesTest, RestartsThatWaitForAnUnhealthyAppHoldNoWorker) {
  // As many restarts as the server has workers, each waiting out a minute of health checks.
  config_.previews.health_attempts = 600;
  ASSERT_NO_FATAL_FAILURE(start());
  write_text(project_dir() / "artifacts" / "app.py", std::string(kUnhealthyApp));
  const fs::path hits = project_dir() / "artifacts" / "app.py.hits";

  constexpr int kRestarts = 16;
  std::atomic<int> answered{0};
  std::vector<std::jthread> clients;
  for (int i = 0; i < kRestarts; ++i) {
    clients.emplace_back([&] {
      try {
        (void)restart();
      } catch (const std::exception&) {
        // The backend's stop at the end of the test closes the connection.
      }
      ++answered;
    });
  }
  // Every restart is in its health checks once the app has been asked many times over.
  ASSERT_TRUE(eventually(
      [&] {
        std::error_code ec;
        return fs::file_size(hits, ec) >= 4 * kRestarts && !ec;
      },
      std::chrono::seconds(120)));

  auto settings = send("GET", "/api/settings");
  EXPECT_EQ(settings.status, 200) << settings.body;
  auto ports = send("GET", "/api/preview/active-ports");
  EXPECT_EQ(ports.status, 200);
  // Both answered while every restart was still waiting for the app.
  EXPECT_EQ(answered.load(), 0);

  backend_.reset();
  clients.clear();
  EXPECT_EQ(answered.load(), kRestarts);
}

}  // namespace
}  // namespace kestrin::test
