// The preview and Python-run methods through the real server: a backend whose project "p1" has an
// environment made by the real uv (no package index needed), whose app is the stand-in HTTP server
// run by the backend's own preview launch, and Python runs in that environment.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "api/start.hpp"
#include "environments/create_env.hpp"
#include "environments/interrupted_sync.hpp"
#include "grpc/grpc_client.hpp"
#include "platform/programs.hpp"
#include "previews/preview_process/preview_process.hpp"
#include "support/eventually.hpp"
#include "support/http_client.hpp"
#include "support/port_range.hpp"
#include "support/preview_app.hpp"
#include "support/process_group.hpp"
#include "support/python_env.hpp"
#include "support/text_files.hpp"

namespace kestrin::grpc {
namespace {

namespace fs = std::filesystem;
using ::kestrin::EnvManager;

class PreviewMethodsTest : public kestrin::test::PythonEnvTest {
 protected:
  void SetUp() override {
    prepare(Uv::Real);
    env_ = app_ / "projects" / "p1";
    ASSERT_NO_FATAL_FAILURE(make_empty_env(env_, "p1"));
    config_.app_data_path = app_;
    config_.http_port = 0;
    config_.grpc_port = 0;
    config_.install_kind = api::InstallKind::Repeat;
    config_.keyring_path = root_ / "keyring.json";
    config_.sidecar_path = sidecar_;
    config_.resources_path = kestrin::test::test_resources();
    config_.agent_python = false;
    // A band of this test program's own: the previews choose their ports themselves.
    config_.previews.first_port = kestrin::test::own_port_range(5000);
    config_.previews.last_port = static_cast<uint16_t>(config_.previews.first_port + 19);
    config_.previews.stop_grace = std::chrono::milliseconds(1000);
  }

  void TearDown() override {
    client_.reset();
    backend_.reset();
    PythonEnvTest::TearDown();
  }

  void start() {
    // Its uv cache is the machine's shared one, which other runs install from meanwhile.
    config_.prune_uv_cache = false;
    auto started = api::start_kestrin(config_);
    ASSERT_TRUE(started.has_value()) << started.error().display();
    backend_ = std::move(*started);
    // After the start, which sets up the metadata file afresh.
    register_env("p1", metadata::EnvType::ResearchProject, env_, "");
    client_.emplace(backend_->grpc_port(), backend_->grpc_token()->value());
  }

  test::GrpcClient& client() { return *client_; }

  ::kestrin::GetPreviewStatusResponse status_of(const std::string& project) {
    ::kestrin::GetPreviewStatusRequest request;
    request.set_project_id(project);
    ::kestrin::GetPreviewStatusResponse response;
    auto s = client().unary(&EnvManager::Stub::GetPreviewStatus, request, response);
    EXPECT_TRUE(s.ok()) << s.error_message();
    return response;
  }
  // The url once the project's preview reports running; empty when it never does.
  std::string running_url(const std::string& project) {
    std::string url;
    kestrin::test::eventually([&] {
      auto s = status_of(project);
      if (s.status() != "running") return false;
      url = s.url();
      return true;
    });
    return url;
  }
  // The process group of the project's preview as the metadata records it; 0 when none.
  static uint32_t preview_group(const std::string& project) {
    auto services = previews::preview_process::find_environment_services(project);
    if (!services) return 0;
    for (const auto& s : *services) {
      if (s.service_type == metadata::ServiceType::Preview && s.pid) return *s.pid;
    }
    return 0;
  }
  static std::optional<std::string> page(const std::string& url) {
    const auto port = static_cast<uint16_t>(std::stoi(url.substr(url.find(':') + 1)));
    try {
      auto reply = kestrin::test::request(port, "GET", "/");
      if (reply.status == 200) return reply.body;
    } catch (const std::exception&) {
    }
    return std::nullopt;
  }

  ::kestrin::ExecutePythonResponse run(const ::kestrin::ExecutePythonRequest& request,
                                       ::grpc::Status& status) {
    ::kestrin::ExecutePythonResponse response;
    status = client().unary(&EnvManager::Stub::ExecutePython, request, response);
    return response;
  }
  ::kestrin::ExecutePythonRequest python(const fs::path& script) {
    ::kestrin::ExecutePythonRequest request;
    request.set_project_id("p1");
    request.set_script_path(script.string());
    return request;
  }

  api::KestrinConfig config_;
  std::unique_ptr<api::Backend> backend_;
  std::optional<test::GrpcClient> client_;
  fs::path env_;
};

TEST_F(PreviewMethodsTest, APreviewIsStartedRestartedAndStoppedThroughTheMethods) {
  ASSERT_NO_FATAL_FAILURE(start());
  kestrin::test::write_text(env_ / "app.py", std::string(kestrin::test::kStandInApp));

  // Never seen: stopped, on the wire exactly field 2 and nothing else.
  ::kestrin::GetPreviewStatusRequest unseen;
  unseen.set_project_id("p1");
  auto raw = client().call("/kestrin.EnvManager/GetPreviewStatus", {unseen.SerializeAsString()});
  ASSERT_EQ(raw.code, ::grpc::StatusCode::OK) << raw.message;
  EXPECT_EQ(raw.body, std::string("\x12\x07stopped"));

  ::kestrin::StartPreviewRequest start;
  start.set_project_id("p1");
  // The variables given reach the app.
  (*start.mutable_env_vars())["PREVIEW_GREETING"] = "given";
  ::kestrin::StartPreviewResponse started;
  auto s = client().unary(&EnvManager::Stub::StartPreview, start, started);
  ASSERT_TRUE(s.ok()) << s.error_message();
  EXPECT_FALSE(started.has_error());
  const std::string url = running_url("p1");
  ASSERT_FALSE(url.empty());
  EXPECT_TRUE(url.starts_with("localhost:")) << url;
  // The app may still be binding its port when the status says running.
  EXPECT_TRUE(kestrin::test::eventually([&] { return page(url) == "given"; }));
  if (started.has_url()) {
    EXPECT_EQ(started.url(), url);
  }

  // Already running: the address at once, and the same process.
  const uint32_t first = preview_group("p1");
  ASSERT_NE(first, 0u);
  s = client().unary(&EnvManager::Stub::StartPreview, start, started);
  ASSERT_TRUE(s.ok()) << s.error_message();
  EXPECT_EQ(started.url(), url);
  EXPECT_EQ(preview_group("p1"), first);

  // Both restarts answer the empty message at once and replace the process.
  ::kestrin::RestartPreviewRequest restart;
  restart.set_project_id("p1");
  ::kestrin::TriggerPreviewRestartRequest trigger;
  trigger.set_project_id("p1");
  trigger.set_operation_description("installed a package");
  struct Restart {
    const char* path;
    std::string request;
  };
  const Restart restarts[] = {
      {"/kestrin.EnvManager/RestartPreview", restart.SerializeAsString()},
      {"/kestrin.EnvManager/TriggerPreviewRestart", trigger.SerializeAsString()},
  };
  uint32_t before = first;
  for (const Restart& r : restarts) {
    SCOPED_TRACE(r.path);
    auto answer = client().call(r.path, {r.request});
    ASSERT_EQ(answer.code, ::grpc::StatusCode::OK) << answer.message;
    EXPECT_EQ(answer.body, "");
    ASSERT_TRUE(kestrin::test::eventually([&] {
      const uint32_t now = preview_group("p1");
      return now != 0 && now != before && status_of("p1").status() == "running";
    }));
    EXPECT_FALSE(kestrin::test::group_alive(before));
    const std::string again = running_url("p1");
    EXPECT_TRUE(kestrin::test::eventually([&] { return page(again) == "given"; }));
    before = preview_group("p1");
  }

  ::kestrin::StopPreviewRequest stop;
  stop.set_project_id("p1");
  auto stopped = client().call("/kestrin.EnvManager/StopPreview", {stop.SerializeAsString()});
  ASSERT_EQ(stopped.code, ::grpc::StatusCode::OK) << stopped.message;
  EXPECT_EQ(stopped.body, std::string("\x08\x01"));
  ASSERT_TRUE(kestrin::test::eventually([&] { return status_of("p1").status() == "stopped"; }));
  EXPECT_FALSE(status_of("p1").has_url());
  EXPECT_FALSE(kestrin::test::group_alive(before));

  // A start without variables clears those of the earlier start.
  start.clear_env_vars();
  s = client().unary(&EnvManager::Stub::StartPreview, start, started);
  ASSERT_TRUE(s.ok()) << s.error_message();
  const std::string last = running_url("p1");
  ASSERT_FALSE(last.empty());
  EXPECT_TRUE(kestrin::test::eventually([&] { return page(last) == "p1"; }));
}

TEST_F(PreviewMethodsTest, APreviewThatCannotRunAnswersWithoutAddress) {
  ASSERT_NO_FATAL_FAILURE(start());

  // No environment of that name, or an id that names no project at all: the start's failure is
  // the answer's error, and the preview stays stopped.
  ::kestrin::StartPreviewRequest start;
  ::kestrin::StartPreviewResponse started;
  ::grpc::Status s;
  for (const char* id : {"nowhere", "../p1", ""}) {
    SCOPED_TRACE(id);
    start.set_project_id(id);
    s = client().unary(&EnvManager::Stub::StartPreview, start, started);
    ASSERT_TRUE(s.ok()) << s.error_message();
    EXPECT_FALSE(started.has_url());
    EXPECT_TRUE(started.error().starts_with("Failed to start preview: ")) << started.error();
    EXPECT_TRUE(kestrin::test::eventually([&] { return status_of(id).status() == "stopped"; }));
  }

  // A restart of a stopped preview starts nothing.
  ::kestrin::RestartPreviewRequest restart;
  restart.set_project_id("p1");
  ::kestrin::RestartPreviewResponse restarted;
  s = client().unary(&EnvManager::Stub::RestartPreview, restart, restarted);
  ASSERT_TRUE(s.ok()) << s.error_message();
  EXPECT_EQ(status_of("p1").status(), "stopped");

  // A variable that would change which program runs is refused in the answer, nothing started.
  kestrin::test::write_text(env_ / "app.py", std::string(kestrin::test::kStandInApp));
  start.set_project_id("p1");
  (*start.mutable_env_vars())["LD_PRELOAD"] = "/tmp/x.so";
  s = client().unary(&EnvManager::Stub::StartPreview, start, started);
  ASSERT_TRUE(s.ok()) << s.error_message();
  EXPECT_FALSE(started.has_url());
  EXPECT_EQ(started.error(),
            "The environment variable LD_PRELOAD cannot be set for an app preview");
  EXPECT_EQ(status_of("p1").status(), "stopped");
}

// A preview whose process exited is stopped in every answer: no address of a process that is
// gone, and a start starts a new one.
TEST_F(PreviewMethodsTest, APreviewWhoseProcessExitedIsStoppedInEveryAnswer) {
  ASSERT_NO_FATAL_FAILURE(start());
  // Its first run ends at once; every later one serves.
  kestrin::test::write_text(env_ / "app.py",
                            "import os, sys\n"
                            "if not os.path.exists('ran-once'):\n"
                            "    open('ran-once', 'w').close()\n"
                            "    sys.exit(1)\n" +
                                std::string(kestrin::test::kStandInApp));
  ::kestrin::StartPreviewRequest start;
  start.set_project_id("p1");
  ::kestrin::StartPreviewResponse started;
  auto s = client().unary(&EnvManager::Stub::StartPreview, start, started);
  ASSERT_TRUE(s.ok()) << s.error_message();
  ASSERT_TRUE(kestrin::test::eventually([&] { return fs::exists(env_ / "ran-once"); }));
  const uint32_t first = preview_group("p1");

  EXPECT_TRUE(kestrin::test::eventually([&] { return status_of("p1").status() == "stopped"; }));
  EXPECT_FALSE(status_of("p1").has_url());
  EXPECT_EQ(kestrin::test::request(backend_->http_port(), "GET", "/api/preview/active-ports").body,
            "[]");
  EXPECT_EQ(preview_group("p1"), 0u);  // its record is cleared

  s = client().unary(&EnvManager::Stub::StartPreview, start, started);
  ASSERT_TRUE(s.ok()) << s.error_message();
  EXPECT_FALSE(started.has_error()) << started.error();
  const std::string url = running_url("p1");
  ASSERT_FALSE(url.empty());
  EXPECT_TRUE(kestrin::test::eventually([&] { return page(url) == "p1"; }));
  EXPECT_NE(preview_group("p1"), first);
  EXPECT_EQ(kestrin::test::request(backend_->http_port(), "GET", "/api/preview/active-ports").body,
            "[" + url.substr(url.find(':') + 1) + "]");
}

// An environment left as a cut sync leaves it, its mark and a package missing a file its RECORD
// lists: a preview's start and a Python run each sync it again before they import from it.
TEST_F(PreviewMethodsTest, APreviewAndAPythonRunFinishTheCutSyncOfTheirEnvironment) {
  // A package of the tests' wheels, installed without the package index.
  kestrin::test::write_text(env_ / "pyproject.toml",
                            "[project]\nname = \"p1\"\nversion = \"0.1.0\"\n"
                            "requires-python = \">=3.11\"\ndependencies = [\"tavelle\"]\n\n"
                            "[tool.uv]\nno-index = true\nfind-links = [\"" +
                                (kestrin::test::test_resources() / "resources").string() + "\"]\n");
  auto synced = uv_commands::run_uv_command_with_ssl_fallback(
      ctx(), "sync", environments::uv_sync_args(env_.string()), "p1");
  ASSERT_TRUE(synced.has_value()) << synced.error().message;
  ASSERT_TRUE(synced->succeeded()) << synced->err.bytes;
  const auto sites = platform::venv_site_packages(env_);
  ASSERT_EQ(sites.size(), 1u);
  const fs::path cut_file = sites.front() / "tavelle" / "_errors.py";
  ASSERT_TRUE(fs::exists(cut_file));
  auto cut = [&] {
    fs::remove(cut_file);
    kestrin::test::write_text(env_ / environments::kPendingUvStepMark, "sync\n");
  };
  ASSERT_NO_FATAL_FAILURE(start());

  cut();
  kestrin::test::write_text(env_ / "check.py", "import tavelle\nprint(tavelle.__version__)\n");
  ::grpc::Status status;
  auto out = run(python(env_ / "check.py"), status);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(out.exit_code(), 0) << out.stderr();
  EXPECT_EQ(out.stdout(), "1.0.0\n");
  EXPECT_TRUE(fs::exists(cut_file));
  EXPECT_FALSE(fs::exists(env_ / environments::kPendingUvStepMark));

  cut();
  kestrin::test::write_text(env_ / "app.py",
                            "import tavelle\n" + std::string(kestrin::test::kStandInApp));
  ::kestrin::StartPreviewRequest start;
  start.set_project_id("p1");
  ::kestrin::StartPreviewResponse started;
  auto s = client().unary(&EnvManager::Stub::StartPreview, start, started);
  ASSERT_TRUE(s.ok()) << s.error_message();
  const std::string url = running_url("p1");
  ASSERT_FALSE(url.empty());
  EXPECT_TRUE(kestrin::test::eventually([&] { return page(url) == "p1"; }));
  EXPECT_TRUE(fs::exists(cut_file));
  EXPECT_FALSE(fs::exists(env_ / environments::kPendingUvStepMark));
}

TEST_F(PreviewMethodsTest, MalformedRequestsNameTheirMessageAndField) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string prefix = "failed to decode Protobuf message: ";
  const std::string not_utf8 = "invalid string value: data is not UTF-8 encoded";
  const struct {
    const char* path;
    std::string message;
    std::string text;
  } cases[] = {
      // An env_vars entry whose key is not UTF-8.
      {"StartPreview", std::string("\x12\x04\x0a\x02\xff\xfe", 6),
       "StartPreviewRequest.env_vars: " + not_utf8},
      {"StopPreview", std::string("\x0a\x01\xff", 3), "StopPreviewRequest.project_id: " + not_utf8},
      {"GetPreviewStatus", std::string("\x0a\x01\xff", 3),
       "GetPreviewStatusRequest.project_id: " + not_utf8},
      {"RestartPreview", std::string("\x08\x01", 2),
       "RestartPreviewRequest.project_id: invalid wire type: Varint (expected LengthDelimited)"},
      {"TriggerPreviewRestart", std::string("\x12\x01\xff", 3),
       "TriggerPreviewRestartRequest.operation_description: " + not_utf8},
      {"ExecutePython", std::string("\x1a\x00", 2),
       "ExecutePythonRequest.env_type: invalid wire type: LengthDelimited (expected Varint)"},
      {"ExecutePython", std::string("\x00", 1), "invalid tag value: 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto reply = client().call(std::string("/kestrin.EnvManager/") + c.path, {c.message});
    EXPECT_EQ(reply.code, ::grpc::StatusCode::INTERNAL);
    EXPECT_EQ(reply.message, prefix + c.text);
  }
}

TEST_F(PreviewMethodsTest, ExecutePythonAnswersTheRunsOutputAndExitCode) {
  ASSERT_NO_FATAL_FAILURE(start());
  kestrin::test::write_text(env_ / "scripts" / "run.py",
                            "import os, sys\nprint(os.getcwd())\n"
                            "print(os.environ['GIVEN'], file=sys.stderr)\nsys.exit(3)\n");
  auto request = python(env_ / "scripts" / "run.py");
  request.set_request_id("r1");
  request.set_env_type(99);  // has no effect
  (*request.mutable_env_vars())["GIVEN"] = "yes";
  ::grpc::Status status;
  auto out = run(request, status);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(out.stdout(), fs::canonical(env_ / "scripts").string() + "\n");
  EXPECT_EQ(out.stderr(), "yes\n");
  EXPECT_EQ(out.exit_code(), 3);
  EXPECT_FALSE(out.has_error());

  // A module run: the script path is still checked, and its folder is the working folder, where
  // the module is found.
  kestrin::test::write_text(env_ / "pkg" / "__init__.py", "");
  kestrin::test::write_text(env_ / "pkg" / "main.py", "print('module ran')\n");
  kestrin::test::write_text(env_ / "entry.py", "");
  request = python(env_ / "entry.py");
  request.set_module_spec("pkg.main");
  out = run(request, status);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(out.stdout(), "module ran\n");
  EXPECT_EQ(out.exit_code(), 0);
}

TEST_F(PreviewMethodsTest, ExecutePythonRefusalsCarryTheirStatusCodes) {
  ASSERT_NO_FATAL_FAILURE(start());
  const fs::path marker = root_ / "ran";
  const std::string body = "open('" + marker.string() + "', 'w').write('x')\n";
  const fs::path outside = root_ / "outside.py";
  kestrin::test::write_text(outside, body);
  const fs::path inside = env_ / "inside.py";
  kestrin::test::write_text(inside, body);
  register_env("sess", metadata::EnvType::ResearchSession, app_ / "sessions" / "sess", "");

  struct Case {
    const char* name;
    std::string project;
    fs::path script;
    std::optional<std::string> working_dir;
    ::grpc::StatusCode code;
    std::string message_start;
  };
  const Case cases[] = {
      {"no environment", "unknown", inside, std::nullopt, ::grpc::StatusCode::NOT_FOUND,
       "Environment not found for project: unknown"},
      {"shared environment missing", "sess", inside, std::nullopt, ::grpc::StatusCode::INTERNAL,
       "Shared session venv 'agentic-session-shared' is not ready"},
      {"script missing", "p1", env_ / "none.py", std::nullopt, ::grpc::StatusCode::NOT_FOUND,
       "Python script not found: "},
      {"script outside", "p1", outside, std::nullopt, ::grpc::StatusCode::PERMISSION_DENIED,
       "Script path must be within app data folder. Script: \""},
      {"working folder empty", "p1", inside, "", ::grpc::StatusCode::INVALID_ARGUMENT,
       "Failed to resolve working_dir path: "},
      {"working folder outside", "p1", inside, root_.string(),
       ::grpc::StatusCode::PERMISSION_DENIED, "working_dir must be within app data folder. Dir: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = python(c.script);
    request.set_project_id(c.project);
    if (c.working_dir) request.set_working_dir(*c.working_dir);
    ::grpc::Status status;
    run(request, status);
    EXPECT_EQ(status.error_code(), c.code);
    EXPECT_TRUE(status.error_message().starts_with(c.message_start)) << status.error_message();
  }
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(PreviewMethodsTest, ExecutePythonRunsThePathsItCheckedEvenWhenALinkChangesAfterwards) {
  // One run at a time, so that a run can be held between its check and its start.
  config_.python_run_limit = 1;
  ASSERT_NO_FATAL_FAILURE(start());
  const fs::path checked = env_ / "v1";
  kestrin::test::write_text(checked / "run.py", "import os\nprint('v1', os.getcwd())\n");
  const fs::path elsewhere = root_ / "elsewhere";
  kestrin::test::write_text(elsewhere / "run.py", "import os\nprint('elsewhere', os.getcwd())\n");
  const fs::path current = env_ / "current";
  const std::string expected = "v1 " + fs::canonical(checked).string() + "\n";

  for (bool given_working_dir : {true, false}) {
    SCOPED_TRACE(given_working_dir ? "working folder given" : "working folder by default");
    fs::remove(current);
    fs::create_directory_symlink(checked, current);
    auto request = python(current / "run.py");
    if (given_working_dir) request.set_working_dir(current.string());

    auto held = backend_->runtime().python_runs->enter({});
    ASSERT_TRUE(held.has_value());
    auto answer = std::async(std::launch::async, [&] {
      ::grpc::Status status;
      auto out = run(request, status);
      return std::make_pair(status, out);
    });
    // The run has passed its checks and waits for its turn; now the link points elsewhere.
    ASSERT_TRUE(
        kestrin::test::eventually([&] { return backend_->runtime().python_runs->waiting() == 1; }));
    fs::remove(current);
    fs::create_directory_symlink(elsewhere, current);
    held.reset();

    auto [status, out] = answer.get();
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(out.stdout(), expected);
  }
}

// A caller who gives up, by cancelling the call or by its deadline, takes the run with it: the
// script and what it started are ended at once, and nothing they would have written later comes.
TEST_F(PreviewMethodsTest, ExecutePythonWhoseCallerHasGoneEndsItsScriptAndWhatItStarted) {
  ASSERT_NO_FATAL_FAILURE(start());
  // The script starts a grandchild, tells its process group and, like the grandchild, writes a
  // file a while after the call has ended.
  kestrin::test::write_text(
      env_ / "slow.py",
      "import os, subprocess, sys, time\n"
      "here = os.path.dirname(os.path.abspath(__file__))\n"
      "subprocess.Popen([sys.executable, '-c', 'import sys, time; time.sleep(7); "
      "open(sys.argv[1], \"w\").write(\"late\")', os.path.join(here, 'grandchild-wrote')])\n"
      "open(os.path.join(here, 'group.tmp'), 'w').write(str(os.getpgid(0)))\n"
      "os.rename(os.path.join(here, 'group.tmp'), os.path.join(here, 'group'))\n"
      "time.sleep(7)\n"
      "open(os.path.join(here, 'script-wrote'), 'w').write('late')\n");
  struct Case {
    const char* name;
    std::optional<std::chrono::seconds> deadline;
    std::optional<std::chrono::seconds> cancel_after;
    ::grpc::StatusCode code;
  };
  const Case cases[] = {
      {"deadline", std::chrono::seconds(3), std::nullopt, ::grpc::StatusCode::DEADLINE_EXCEEDED},
      {"cancelled", std::nullopt, std::chrono::seconds(4), ::grpc::StatusCode::CANCELLED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* f : {"group", "grandchild-wrote", "script-wrote"}) fs::remove(env_ / f);
    auto context = client().context();
    if (c.deadline) context->set_deadline(std::chrono::system_clock::now() + *c.deadline);
    const auto began = std::chrono::steady_clock::now();
    std::future<void> cancel;
    if (c.cancel_after) {
      cancel = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(*c.cancel_after);
        context->TryCancel();
      });
    }
    ::kestrin::ExecutePythonResponse response;
    auto status = client().stub().ExecutePython(context.get(), python(env_ / "slow.py"), &response);
    if (cancel.valid()) cancel.get();
    EXPECT_EQ(status.error_code(), c.code) << status.error_message();
    const std::string group = kestrin::test::read_text(env_ / "group");
    ASSERT_FALSE(group.empty()) << "the script never ran";
    const auto pgid = static_cast<uint32_t>(std::stoul(group));
    EXPECT_TRUE(kestrin::test::eventually([&] { return !kestrin::test::group_alive(pgid); },
                                          std::chrono::seconds(2)));
    // Past the moment both would have written.
    std::this_thread::sleep_until(began + std::chrono::seconds(9));
    EXPECT_FALSE(fs::exists(env_ / "script-wrote"));
    EXPECT_FALSE(fs::exists(env_ / "grandchild-wrote"));
    if (kestrin::test::group_alive(pgid)) ::kill(-static_cast<pid_t>(pgid), SIGKILL);
  }
  // The backend serves on.
  ::grpc::Status status;
  kestrin::test::write_text(env_ / "quick.py", "print('after')\n");
  EXPECT_EQ(run(python(env_ / "quick.py"), status).stdout(), "after\n");
  EXPECT_TRUE(status.ok()) << status.error_message();
}

}  // namespace
}  // namespace kestrin::grpc
