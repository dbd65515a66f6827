#include "previews/flarn_app_preview/flarn_app_preview.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <stop_token>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "support/eventually.hpp"

namespace kestrin::test {
namespace {

using namespace std::chrono_literals;
namespace ps = previews::preview_state;
namespace fap = previews::flarn_app_preview;
using Kind = ps::PreviewStatus::Kind;

// Another program on one loopback family of a port (argv: address, port, status of
// "/_resources"): every other path is 404, as no app of the studio answers.
constexpr std::string_view kOtherProgram = R"py(import http.server, socket, sys
address, port, resources = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
class Server(http.server.HTTPServer):
    address_family = socket.AF_INET6 if ":" in address else socket.AF_INET
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(resources if self.path == "/_resources" else 404)
        self.send_header("Content-Length", "0")
        self.end_headers()
    def log_message(self, *args):
        pass
Server((address, port), Handler).serve_forever()
)py";

// Answers the health and layout paths with the statuses its variables name (200 by default),
// and its own process id on "/", on the address HOST names. With OTHER_ON_V6 set, another program
// takes the port on [::1] first (answering "/_resources" with that status) and the app listens a
// second later, as when a tool picks the port the app leaves free on the other family.
constexpr std::string_view kCheckedApp = R"py(import http.server, os, socket, subprocess, sys, time
if os.environ.get("OTHER_ON_V6"):
    other = os.path.join(os.path.dirname(os.path.abspath(__file__)), "other_program.py")
    subprocess.Popen([sys.executable, other, "::1", os.environ["PORT"], os.environ["OTHER_ON_V6"]])
    for _ in range(1000):
        try:
            socket.create_connection(("::1", int(os.environ["PORT"])), timeout=1).close()
            break
        except OSError:
            time.sleep(0.01)
    time.sleep(1)
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        statuses = {"/_resources": os.environ.get("RESOURCES_STATUS", "200"),
                    "/_flarn-layout": os.environ.get("LAYOUT_STATUS", "200")}
        body = str(os.getpid()).encode()
        if self.path == "/origins":
            body = os.environ.get("VEXORA_STUDIO_ALLOWED_ORIGINS", "unset").encode()
        self.send_response(int(statuses.get(self.path, "200")))
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
http.server.HTTPServer((os.environ["HOST"], int(os.environ["PORT"])), Handler).serve_forever()
)py";

// Binds (port 0) or connects to the loopback address of one family.
bool loopback(bool v6, uint16_t port) {
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    a->sin6_port = htons(port);
    length = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a->sin_port = htons(port);
    length = sizeof *a;
  }
  const auto* address = reinterpret_cast<const sockaddr*>(&storage);
  const bool ok =
      port == 0 ? ::bind(fd, address, length) == 0 : ::connect(fd, address, length) == 0;
  ::close(fd);
  return ok;
}
bool has_ipv6_loopback() { return loopback(true, 0); }
bool listens(bool v6, uint16_t port) { return loopback(v6, port); }

// The preview runs server.py beside the shim, which needs the app framework.
uv_commands::UvCommand checked_app_launch(const pp::LaunchPaths& paths) {
  uv_commands::UvCommand c;
  c.program = python_program();
  c.args = {"-u", (paths.env_dir / "server.py").string()};
  return c;
}

class FlarnAppPreviewTest : public PreviewWorld {
 protected:
  void SetUp() override {
    PreviewWorld::SetUp();
    add_project("p1");
    write_text(project_dir("p1") / "server.py", kCheckedApp);
    write_text(project_dir("p1") / "other_program.py", kOtherProgram);
    write_text(project_dir("p1") / "artifacts" / "pages" / "app.py", "app = None\n");
    start_registry(10ms);
  }
  // The run reads the preview's status once per `tick`.
  void start_registry(std::chrono::milliseconds tick, int health_attempts = 100,
                      const std::function<void(pp::PreviewSettings&)>& adjust = {}) {
    registry_.reset();
    auto settings = fast_settings();
    settings.run_tick = tick;
    // Far above what a start takes on a busy machine: only the case that waits the limit out
    // shortens it.
    settings.run_wait_limit = 20s;
    settings.health_attempts = health_attempts;
    settings.health_pause = 10ms;
    settings.http_timeout = 1000ms;
    if (adjust) adjust(settings);
    processes_ = std::make_shared<pp::PreviewProcesses>(children_, settings, checked_app_launch,
                                                        std::vector<pp::SupportFile>{});
    registry_ = std::make_unique<ps::PreviewStateRegistry>(processes_);
  }
  void TearDown() override {
    registry_.reset();
    PreviewWorld::TearDown();
  }

  fap::FlarnAppRun app_run(std::string filename, std::map<std::string, std::string> vars = {}) {
    return {.env_id = "p1",
            .session_dir = project_dir("p1") / "artifacts",
            .project_dir = project_dir("p1"),
            .credential_scope = "project_p1",
            .filename = std::move(filename),
            .env_vars = std::move(vars)};
  }

  std::expected<uint16_t, std::string> run(const fap::FlarnAppRun& r, std::stop_token st = {}) {
    return fap::run_flarn_app_restart(
        *registry_, r,
        [this](const fs::path& dir, std::string_view scope) {
          utils_calls_.push_back(dir.string() + "|" + std::string(scope));
        },
        st);
  }

  std::unique_ptr<ps::PreviewStateRegistry> registry_;
  std::vector<std::string> utils_calls_;
};

TEST_F(FlarnAppPreviewTest, RunStartsTheAppAndARunOnARunningPreviewRestartsIt) {
  processes_->set_allowed_origins({"https://studio.example", "http://localhost:1420"});
  auto port = run(app_run("pages/app.py"));
  ASSERT_TRUE(port.has_value()) << port.error();
  // The shim lets the pages the backend lets in embed the app.
  EXPECT_EQ(request(*port, "GET", "/origins").body, "https://studio.example,http://localhost:1420");
  auto first_pid = http_get(*port);
  ASSERT_TRUE(first_pid.has_value());
  EXPECT_NE(read_text(project_dir("p1") / "app.py").find("from pages.app import app"),
            std::string::npos);
  EXPECT_EQ(utils_calls_, std::vector<std::string>{project_dir("p1").string() + "|project_p1"});

  auto again = run(app_run("pages/app.py"));
  ASSERT_TRUE(again.has_value()) << again.error();
  auto second_pid = http_get(*again);
  ASSERT_TRUE(second_pid.has_value());
  EXPECT_NE(*second_pid, *first_pid);
  EXPECT_FALSE(group_alive(static_cast<uint32_t>(std::stoul(*first_pid))));
  EXPECT_EQ(registry_->get_preview_state("p1"), ps::PreviewStatus::running(*again));
}

// With status reads far more often than the reconciler takes up a restart, a run must still
// answer with the new process, never the one being ended.
TEST_F(FlarnAppPreviewTest, RestartsInQuickSuccessionEachAnswerWithTheNewProcess) {
  start_registry(1ms);
  auto port = run(app_run("pages/app.py"));
  ASSERT_TRUE(port.has_value()) << port.error();
  auto pid = http_get(*port);
  ASSERT_TRUE(pid.has_value());
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    auto again = run(app_run("pages/app.py"));
    ASSERT_TRUE(again.has_value()) << again.error();
    auto next = http_get(*again);
    ASSERT_TRUE(next.has_value());
    EXPECT_NE(*next, *pid);
    EXPECT_FALSE(group_alive(static_cast<uint32_t>(std::stoul(*pid))));
    EXPECT_EQ(registry_->get_preview_state("p1"), ps::PreviewStatus::running(*again));
    pid = next;
  }
}

// Another run's restart stops the process this run checks and starts the next one after a pause;
// a later run that finds the preview stopped meanwhile replaces that restart's wish with its own.
// The checks go on through the pause: the new process is on its way.
TEST_F(FlarnAppPreviewTest, ChecksGoOnWhileARestartBetweenItsStopAndStartIsUnderWay) {
  start_registry(10ms, 1'000'000, [](pp::PreviewSettings& s) {
    s.run_wait_limit = 60s;
    s.restart_pause = 3s;
  });
  std::stop_source stop;
  auto checking = std::async(std::launch::async, [&] {
    return run(app_run("pages/app.py", {{"RESOURCES_STATUS", "503"}}), stop.get_token());
  });
  ASSERT_TRUE(eventually([&] { return registry_->get_preview_state("p1").kind == Kind::Running; }));

  // What a second run on the running preview asks for, then a third that found it stopped.
  registry_->set_desired_state("p1", ps::PreviewDesiredState::Restarting);
  auto entry = registry_->preview_state_entry("p1");
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(entry->mu);
    return entry->current.kind == Kind::Stopped && entry->reconciling;
  }));
  registry_->set_desired_state("p1", ps::PreviewDesiredState::Running);
  // The new process, once the pause is over.
  ASSERT_TRUE(eventually([&] { return registry_->get_preview_state("p1").kind == Kind::Running; }));
  const bool still_checking = checking.wait_for(0s) == std::future_status::timeout;
  stop.request_stop();
  const auto result = checking.get();
  ASSERT_TRUE(still_checking) << "the checks ended while the restart was under way: "
                              << (result ? "healthy" : result.error());
  EXPECT_EQ(result, std::unexpected(std::string(fap::kStopping)));
}

TEST_F(FlarnAppPreviewTest, FailedRunsSayWhy) {
  struct Case {
    std::string name, filename;
    std::map<std::string, std::string> vars;
    std::string error;  // "{port}" stands for the preview's port
  };
  const std::vector<Case> cases = {
      {"layout answers 500",
       "pages/app.py",
       {{"LAYOUT_STATUS", "500"}},
       "Flarn app started but layout failed to load (HTTP 500 Internal Server Error)"},
      {"layout answers an unnamed status",
       "pages/app.py",
       {{"LAYOUT_STATUS", "599"}},
       "Flarn app started but layout failed to load (HTTP 599 <unknown status code>)"},
      {"never healthy",
       "pages/app.py",
       {{"RESOURCES_STATUS", "503"}},
       "Flarn app process started but failed health checks on port {port}"},
      {"a variable that changes the interpreter",
       "pages/app.py",
       {{"PYTHONPATH", "/tmp"}},
       "The environment variable PYTHONPATH cannot be set for an app preview"},
      {"a name that leaves the folder",
       "../missing.py",
       {},
       "App file name is not an importable module: ../missing.py"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = run(app_run(c.filename, c.vars));
    ASSERT_FALSE(result.has_value());
    const auto status = registry_->get_preview_state("p1");
    std::string expected = c.error;
    if (auto at = expected.find("{port}"); at != std::string::npos) {
      expected.replace(at, 6, std::to_string(status.port));
    }
    EXPECT_EQ(result.error(), expected);
  }
}

TEST_F(FlarnAppPreviewTest, AMissingAppFileEndsTheRunBeforeAnythingIsWrittenOrWished) {
  auto result = run(app_run("pages/missing.py"));
  EXPECT_EQ(result, std::unexpected(std::string("File not found: pages/missing.py")));
  EXPECT_EQ(read_text(project_dir("p1") / "app.py"), kStandInApp);
  EXPECT_TRUE(registry_->statuses().empty());
}

// A start that fails, or a process that ends before it answers, is reported at once (checks
// that would take far longer than any test are never waited out); only a start that takes too
// long waits out the limit.
TEST_F(FlarnAppPreviewTest, AFailedStartIsReportedAtOnceWithItsCause) {
  struct Case {
    std::string name, env_id, server, error;  // "{port}" stands for the preview's port
    bool start_under_way = false;
  };
  const std::vector<Case> cases = {
      {"the start fails", "no-such-environment", "",
       "Failed to start preview: Environment not found for project: no-such-environment"},
      {"the process ends at once", "p1",
       "import sys\nsys.stderr.write('Traceback (most recent call last):\\n')\n"
       "sys.stderr.write('ModuleNotFoundError: No module named flarn\\n')\nsys.exit(3)\n",
       "Flarn app process started but failed health checks on port {port}"},
      {"another start takes too long", "p1", "", std::string(fap::kNotStartedInTime), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_registry(10ms, 1'000'000, [&](pp::PreviewSettings& s) {
      if (c.start_under_way) s.run_wait_limit = 400ms;
    });
    if (!c.server.empty()) write_text(project_dir("p1") / "server.py", c.server);
    if (c.start_under_way) {
      auto entry = registry_->preview_state_entry(c.env_id);
      std::lock_guard lock(entry->mu);
      entry->current = ps::PreviewStatus::starting();
    }
    auto r = app_run("pages/app.py");
    r.env_id = c.env_id;
    auto result = run(r);
    std::string expected = c.error;
    if (auto at = expected.find("{port}"); at != std::string::npos) {
      // The port the process was started on, as its log's first line names it.
      const std::string log =
          read_text(previews::start_preview::preview_log_path(dir_.path(), c.env_id));
      const std::string on = " on port ";
      const size_t from = log.find(on) + on.size();
      expected.replace(at, 6, log.substr(from, log.find('\n') - from));
      // What it wrote is in the log, which the callers show beside the text.
      EXPECT_NE(log.find("] ModuleNotFoundError: No module named flarn\n"), std::string::npos)
          << log;
    }
    EXPECT_EQ(result, std::unexpected(expected));
    EXPECT_EQ(registry_->get_preview_state(c.env_id).kind,
              c.start_under_way ? Kind::Starting : Kind::Stopped);
  }
}

// Whatever else listens on the app's port, on either loopback family, the run's verdict is the
// app's own: a port taken on either family is never handed out, and one taken on [::1] after the
// choice (the app holds only the address it was told) answers none of the checks.
TEST_F(FlarnAppPreviewTest, AnotherProgramOnTheAppsPortAnswersNoCheck) {
  if (!has_ipv6_loopback()) GTEST_SKIP() << "this host has no IPv6 loopback address";
  start_registry(10ms, 1'000'000);
  const uint16_t first = processes_->settings().first_port;
  // Taken before the choice: [::1] of the first port, 127.0.0.1 of the second.
  std::vector<platform::Child> others;
  const std::vector<std::pair<bool, uint16_t>> taken = {{true, first},
                                                        {false, static_cast<uint16_t>(first + 1)}};
  for (const auto& [v6, port] : taken) {
    platform::ProcessSpec spec;
    spec.argv = {python_program(), (project_dir("p1") / "other_program.py").string(),
                 v6 ? "::1" : "127.0.0.1", std::to_string(port), "200"};
    auto child = platform::spawn_process(spec, *children_);
    ASSERT_TRUE(child.has_value()) << child.error().display();
    others.push_back(std::move(*child));
    ASSERT_TRUE(eventually([&, v6 = v6, port = port] { return listens(v6, port); }));
  }
  auto port = run(app_run("pages/app.py"));
  ASSERT_TRUE(port.has_value()) << port.error();
  EXPECT_NE(*port, first);
  EXPECT_NE(*port, first + 1);
  const auto pid = http_get(*port);
  ASSERT_TRUE(pid.has_value());
  EXPECT_TRUE(group_alive(static_cast<uint32_t>(std::stoul(*pid))));

  // Taken on [::1] after the choice, by a program that answers as an app would not: the first
  // answers nothing but 404, the second claims health and has no layout.
  for (const char* resources : {"404", "200"}) {
    SCOPED_TRACE(resources);
    auto again = run(app_run("pages/app.py", {{"OTHER_ON_V6", resources}}));
    ASSERT_TRUE(again.has_value()) << again.error();
    const auto app_pid = http_get(*again);
    ASSERT_TRUE(app_pid.has_value());
    EXPECT_EQ(registry_->get_preview_state("p1"), ps::PreviewStatus::running(*again));
  }
}

}  // namespace
}  // namespace kestrin::test
