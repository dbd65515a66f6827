// The backend executable as a user runs it, with the real uv against the package index, held by
// tests/fakes/holding_uv.py once it has left an environment exactly as a kill in the middle of
// its install leaves it (packages with files of their RECORD missing), or before it starts. The
// backend is signalled while uv is held: SIGTERM or kill -9 during the first start's sync of the
// shared environment, kill -9 during an agent's install or between its edit of the list and its
// sync. The next start and the next code run must import what was being installed, a run beside
// the one that redoes a cut sync must wait for it, and a failed install must cost later runs
// nothing.
#include "environments/interrupted_sync.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "artifacts/version_writer.hpp"
#include "common/app_data.hpp"
#include "db/paths.hpp"
#include "db/sqlite.hpp"
#include "fakes/fake_gateway.hpp"
#include "metadata/init.hpp"
#include "metadata/store.hpp"
#include "support/bare_shared_environment.hpp"
#include "support/eventually.hpp"
#include "support/http_client.hpp"
#include "support/python_env.hpp"
#include "support/run_kestrind.hpp"
#include "support/small_disk.hpp"
#include "support/temp_dir.hpp"

namespace kestrin {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Environments are made from uv's cache, but the first run of a machine downloads them.
constexpr std::chrono::minutes kUvBound{15};

fakes::GatewayReply agent_text(std::string_view text) {
  return fakes::GatewayReply::stream(
      {fakes::sse::text(text), fakes::sse::finish("stop"), std::string(fakes::sse::kDone)});
}

std::string form(std::string_view field, std::string_view value) {
  return fmt::format(
      "--cut-boundary\r\nContent-Disposition: form-data; name=\"{}\"\r\n\r\n{}\r\n"
      "--cut-boundary--\r\n",
      field, value);
}
const test::HeaderList kFormHeaders = {
    {"Content-Type", "multipart/form-data; boundary=cut-boundary"}};

// The steps of `session` once its agent has stopped.
json settled_steps(uint16_t port, const std::string& session) {
  EXPECT_TRUE(test::eventually(
      [&] {
        auto got = test::request(port, "GET", "/api/research-sessions/" + session);
        return json::parse(got.body).value("status", "") != "running";
      },
      kUvBound));
  return json::parse(
      test::request(port, "GET", "/api/research-sessions/" + session + "/steps").body);
}

// The content of the last step of `type`; null when there is none.
json last_of(const json& steps, std::string_view type) {
  json found;
  for (const auto& s : steps) {
    if (s["content"].value("content_type", "") == type) found = s["content"];
  }
  return found;
}

class CutUvStepsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(app_);
    fs::create_directories(test::shared_uv_cache());
    fs::create_directory_symlink(test::shared_uv_cache(), app_ / "uv-cache");
    fs::create_directories(sidecar_);
    fs::copy_file(test::test_resources() / "holding-uv" / "uv", sidecar_ / "uv");
    set_app_data_path(app_.string());
    for (char** e = environ; *e != nullptr; ++e) env_.emplace_back(*e);
    env_.insert(env_.end(), {"E2E_KEYRING_PATH=" + (scratch_ / "keyring.json").string(),
                             "HOSTED_SERVICE_BASE_URL=http://127.0.0.1:9",
                             "TELEMETRY_COLLECTOR_URL=http://127.0.0.1:9"});
  }
  void TearDown() override { set_app_data_path(""); }

  // Signs a user in to the backend on `port` and points its agent at `gateway_url`.
  static void sign_in(uint16_t port, const std::string& gateway_url) {
    ASSERT_EQ(test::request(port, "POST", "/auth/access-token",
                            {{"Content-Type", "application/json"}}, R"({"token": "tok"})")
                  .status,
              200);
    ASSERT_EQ(
        test::request(port, "POST", "/api/ai-provider/save", {{"Content-Type", "application/json"}},
                      json{{"custom_ai_provider_url", gateway_url}}.dump())
            .status,
        200);
  }

  std::unique_ptr<test::Running> start(const std::string& log_name) {
    auto backend = std::make_unique<test::Running>(
        scratch_.path(),
        std::vector<std::string>{"--app-data", app_.string(), "--sidecar-path", sidecar_.string(),
                                 "--resources-path", (test::build_dir() / "resources").string(),
                                 "--install-kind", "repeat"},
        test::RunningOptions{.env = env_, .stderr_file = scratch_ / log_name});
    EXPECT_NE(backend->port(), 0) << log(log_name);
    return backend;
  }
  std::string log(const std::string& name) const {
    return test::slurp_file(scratch_ / name).substr(0, 30000);
  }

  // The next uv call of `subcommand` in a folder whose path holds `directory` (after `after`
  // such calls) is held once it has cut `cut` (metadata folder prefix: import folder or file).
  void hold(const std::string& subcommand, const std::string& directory, const json& cut,
            int after = 0) {
    test::write_text(sidecar_ / "hold.json", json{{"subcommand", subcommand},
                                                  {"directory", directory},
                                                  {"after", after},
                                                  {"cut", cut},
                                                  {"held", held_.string()}}
                                                 .dump());
  }
  bool held() const {
    return test::eventually([&] { return fs::exists(held_); }, kUvBound);
  }
  // The next such call (after `after` such calls) waits before uv starts, until `release` exists.
  void hold_at_start(const std::string& subcommand, const std::string& directory,
                     const fs::path& release, int after = 0) {
    fs::remove(held_);
    test::write_text(sidecar_ / "hold.json", json{{"subcommand", subcommand},
                                                  {"directory", directory},
                                                  {"after", after},
                                                  {"release", release.string()},
                                                  {"held", held_.string()}}
                                                 .dump());
  }
  // How many `uv sync` calls so far named a folder whose path holds `directory`.
  size_t syncs_in(const std::string& directory) const {
    size_t n = 0;
    std::ifstream in(sidecar_ / "calls.jsonl");
    for (std::string line; std::getline(in, line);) {
      const auto argv = json::parse(line).get<std::vector<std::string>>();
      if (argv.empty() || argv[0] != "sync") continue;
      for (const auto& a : argv) {
        if (a.find(directory) != std::string::npos) {
          ++n;
          break;
        }
      }
    }
    return n;
  }

  static bool registered(const std::string& name) {
    return metadata::read_env_metadata().environments.contains(name);
  }

  test::TempDir scratch_{"cut-uv-steps"};
  fs::path app_ = scratch_ / "app";
  fs::path sidecar_ = scratch_ / "sidecar";
  fs::path held_ = scratch_ / "held";
  fs::path shared_ = app_ / "sessions" / "agentic-session-shared";
  std::vector<std::string> env_;
};

class FirstSharedSyncCutTest : public CutUvStepsTest, public ::testing::WithParamInterface<int> {};

TEST_P(FirstSharedSyncCutTest, TheNextStartMakesItWholeAndACodeRunImportsWhatWasCut) {
  hold("sync", "agentic-session-shared", {{"sqlalchemy", "sqlalchemy"}});
  {
    auto backend = start("first.log");
    ASSERT_TRUE(held()) << log("first.log");
    backend->end(GetParam());
  }
  // As the signal left it: marked, unregistered, sqlalchemy without half its files.
  EXPECT_EQ(test::read_text(shared_ / environments::kPendingUvStepMark), "sync\n");
  EXPECT_FALSE(registered("agentic-session-shared"));
  ASSERT_EQ(environments::incomplete_packages(shared_), std::vector<std::string>{"sqlalchemy"});

  // A project whose code runs in the shared environment, and its artifact.
  const std::string project = "p-cut";
  fs::create_directories(app_ / "projects" / project);
  metadata::EnvDetails details;
  details.env_type = metadata::EnvType::ResearchSession;
  details.path = (app_ / "projects" / project).string();
  metadata::add_environment_to_metadata(project, details);
  auto conn = db::Connection::open(db::db_uri(app_ / "databases" / "vexora_studio.db"));
  ASSERT_TRUE(conn);
  ASSERT_TRUE(
      conn->execute("INSERT INTO research_projects (id, name, created_at, updated_at) "
                    "VALUES (?, 'P', '2026-01-01 00:00:00', '2026-01-01 00:00:00')",
                    {project}));
  auto artifact = artifacts::version_writer::create_or_append_artifact_version(
      *conn, project, "check.py",
      "import sqlalchemy.orm\n"
      "from sqlalchemy import create_engine, text\n"
      "def display():\n"
      "    with create_engine('sqlite://').connect() as c:\n"
      "        n = c.execute(text('select 41 + 1')).scalar()\n"
      "    return {'_display_type': 'stats', 'stats': [['answer', n]]}\n",
      std::nullopt, "agent_generated");
  ASSERT_TRUE(artifact) << artifact.error().display();

  auto backend = start("second.log");
  // The run waits for the start's redo of the cut sync (or does it itself), then imports.
  auto ran = test::request(
      backend->port(), "POST",
      "/api/research-projects/" + project + "/artifacts/" + artifact->artifact.id + "/run");
  ASSERT_EQ(ran.status, 200) << ran.body << log("second.log");
  auto body = json::parse(ran.body);
  EXPECT_EQ(body["status"], "success") << ran.body << log("second.log");
  EXPECT_EQ(body["output_snapshot"], R"({"stats":[["answer",42]],"type":"stats"})") << ran.body;
  EXPECT_TRUE(registered("agentic-session-shared"));
  EXPECT_FALSE(fs::exists(shared_ / environments::kPendingUvStepMark));
  EXPECT_TRUE(environments::incomplete_packages(shared_).empty());
}

INSTANTIATE_TEST_SUITE_P(Signals, FirstSharedSyncCutTest, ::testing::Values(SIGTERM, SIGKILL),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param == SIGTERM ? "Sigterm" : "Kill9";
                         });

// The gateway: the session's name and the notes by prompt source; the agent's turns in order.
class AgentGateway {
 public:
  explicit AgentGateway(std::vector<std::string> turns)
      : turns_(turns.begin(), turns.end()),
        server_([this](const fakes::RecordedRequest& r) -> std::optional<fakes::FakeReply> {
          const std::string source = fakes::prompt_source(r);
          if (source == "generate_session_name") return agent_text("Six");
          if (source == "agent_notes") return agent_text("Six is there.");
          std::lock_guard lock(mu_);
          if (turns_.empty()) return agent_text("Nothing more.");
          auto next = agent_text(turns_.front());
          turns_.pop_front();
          return next;
        }) {}
  std::string base_url() const { return server_.base_url(); }

 private:
  std::mutex mu_;
  std::deque<std::string> turns_;  // guarded by mu_
  fakes::FakeHttpServer server_;
};

TEST_F(CutUvStepsTest, AnAgentsInstallKilledMidwayIsFinishedBeforeTheNextRunImportsIt) {
  AgentGateway gateway({
      "<install_dependency><title>Six</title><packages>six==1.17.0</packages>"
      "</install_dependency>",
      "<execute_python><title>Six</title><filename>six_check.py</filename><code>\n"
      "import six\n"
      "def display():\n"
      "    return {'_display_type': 'stats', 'stats': [['six', six.__version__]]}\n"
      "</code></execute_python>",
      "<done>\n<follow_up_prompt>Next?</follow_up_prompt>\n</done>",
  });
  auto backend = start("first.log");
  ASSERT_TRUE(test::eventually([] { return registered("agentic-session-shared"); }, kUvBound))
      << log("first.log");
  const uint16_t port = backend->port();
  ASSERT_NO_FATAL_FAILURE(sign_in(port, gateway.base_url()));
  // The promotion's sync of the project's own environment goes through; the install's is held.
  hold("sync", "/projects/", {{"six", "six.py"}}, 1);
  auto created = test::request(port, "POST", "/api/research-sessions", kFormHeaders,
                               form("prompt", "Install six"));
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string session = json::parse(created.body)["id"];
  const std::string project = json::parse(created.body)["project_id"];
  ASSERT_TRUE(held()) << log("first.log");
  backend->end(SIGKILL);

  const fs::path own = app_ / "projects" / project;
  EXPECT_EQ(test::read_text(own / environments::kPendingUvStepMark), "sync\n");
  EXPECT_EQ(metadata::read_env_metadata().environments.at(project).env_type,
            metadata::EnvType::ResearchProject);
  ASSERT_EQ(environments::incomplete_packages(own), std::vector<std::string>{"six"});

  backend = start("second.log");
  auto sent =
      test::request(backend->port(), "POST", "/api/research-sessions/" + session + "/message",
                    kFormHeaders, form("message", "Check six"));
  ASSERT_EQ(sent.status, 200) << sent.body;
  std::string status = "running";
  ASSERT_TRUE(test::eventually(
      [&] {
        auto got = test::request(backend->port(), "GET", "/api/research-sessions/" + session);
        status = json::parse(got.body).value("status", "");
        return status != "running";
      },
      kUvBound));
  auto steps =
      test::request(backend->port(), "GET", "/api/research-sessions/" + session + "/steps");
  json result;
  for (const auto& s : json::parse(steps.body)) {
    if (s["content"].value("content_type", "") == "result_execute_python") result = s["content"];
  }
  ASSERT_TRUE(result.is_object()) << steps.body << log("second.log");
  EXPECT_EQ(result["status"], "success") << result.dump() << log("second.log");
  EXPECT_NE(result.value("summary", "").find("six: 1.17.0"), std::string::npos) << result.dump();
  // The agent's package stays the project's.
  EXPECT_NE(test::read_text(own / "pyproject.toml").find("six==1.17.0"), std::string::npos);
  EXPECT_FALSE(fs::exists(own / environments::kPendingUvStepMark));
}

// One project through three cuts and failures, each seen from outside: an install of a name the
// index does not have, then a code run (and the name's removal); an install killed between its edit
// of the list and its sync; then two runs of the project's code at once after the restart, the
// second started while the first redoes the cut sync.
TEST_F(CutUvStepsTest, FailedAndCutInstallsAreFollowedByRunsThatImportWhatTheListSays) {
  const std::string code_turn =
      "<execute_python><title>Check</title><filename>check.py</filename><code>\n"
      "def display():\n"
      "    return {'_display_type': 'stats', 'stats': [['ok', 1]]}\n"
      "</code></execute_python>";
  AgentGateway gateway({
      "<install_dependency><title>Missing</title><packages>kestrin-no-such-package-zq"
      "</packages></install_dependency>",
      "<done>\n<follow_up_prompt>Next?</follow_up_prompt>\n</done>",
      code_turn,
      "<done>\n<follow_up_prompt>Next?</follow_up_prompt>\n</done>",
      "<remove_dependency><title>Missing</title><packages>kestrin-no-such-package-zq"
      "</packages></remove_dependency>",
      "<done>\n<follow_up_prompt>Next?</follow_up_prompt>\n</done>",
      "<install_dependency><title>Six</title><packages>six==1.17.0</packages>"
      "</install_dependency>",
  });
  auto backend = start("first.log");
  ASSERT_TRUE(test::eventually([] { return registered("agentic-session-shared"); }, kUvBound))
      << log("first.log");
  const uint16_t port = backend->port();
  ASSERT_NO_FATAL_FAILURE(sign_in(port, gateway.base_url()));

  // The install fails in uv's resolution, before anything was installed: the list keeps the name,
  // and the environment holds no mark that would send every later run through the same failure.
  auto created = test::request(port, "POST", "/api/research-sessions", kFormHeaders,
                               form("prompt", "Install the missing one"));
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string session = json::parse(created.body)["id"];
  const std::string project = json::parse(created.body)["project_id"];
  const fs::path own = app_ / "projects" / project;
  json failed = last_of(settled_steps(port, session), "result_dependencies");
  ASSERT_TRUE(failed.is_object()) << log("first.log");
  EXPECT_EQ(failed["status"], "error") << failed.dump();
  EXPECT_NE(test::read_text(own / "pyproject.toml").find("kestrin-no-such-package-zq"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(own / environments::kPendingUvStepMark));
  const size_t syncs = syncs_in("/projects/" + project);
  ASSERT_GE(syncs, 2u);  // the promotion's and the install's

  ASSERT_EQ(test::request(port, "POST", "/api/research-sessions/" + session + "/message",
                          kFormHeaders, form("message", "Run it"))
                .status,
            200);
  json ran = last_of(settled_steps(port, session), "result_execute_python");
  ASSERT_TRUE(ran.is_object()) << log("first.log");
  EXPECT_EQ(ran["status"], "success") << ran.dump() << log("first.log");
  EXPECT_EQ(syncs_in("/projects/" + project), syncs) << log("first.log");
  ASSERT_EQ(test::request(port, "POST", "/api/research-sessions/" + session + "/message",
                          kFormHeaders, form("message", "Remove it"))
                .status,
            200);
  json removed = last_of(settled_steps(port, session), "result_dependencies");
  EXPECT_EQ(removed["status"], "success") << removed.dump() << log("first.log");

  // The install's sync looks for incomplete packages between the edit and uv; a RECORD that is
  // a pipe nobody writes holds it there, and the backend is killed.
  fs::path site;
  for (const auto& e : fs::directory_iterator(own / ".venv" / "lib")) {
    site = e.path() / "site-packages";
  }
  const fs::path held_package = site / "held-1.0.dist-info";
  fs::create_directories(held_package);
  ASSERT_EQ(::mkfifo((held_package / "RECORD").c_str(), 0644), 0);
  ASSERT_EQ(test::request(port, "POST", "/api/research-sessions/" + session + "/message",
                          kFormHeaders, form("message", "Install six"))
                .status,
            200);
  ASSERT_TRUE(test::eventually(
      [&] {
        return test::read_text(own / "pyproject.toml").find("six==1.17.0") != std::string::npos;
      },
      kUvBound))
      << log("first.log");
  backend->end(SIGKILL);
  fs::remove_all(held_package);
  // The mark of the edit alone: no step was cut.
  ASSERT_EQ(test::read_text(own / environments::kPendingUvStepMark), "sync edit\n");
  EXPECT_FALSE(fs::exists(site / "six.py"));

  // Two runs of code that imports six: the first redoes the cut sync, held before its uv starts;
  // the second, started meanwhile, waits for it instead of importing from the environment as
  // the kill left it.
  auto conn = db::Connection::open(db::db_uri(app_ / "databases" / "vexora_studio.db"));
  ASSERT_TRUE(conn);
  std::vector<std::string> artifacts;
  for (const char* name : {"first.py", "second.py"}) {
    auto artifact = artifacts::version_writer::create_or_append_artifact_version(
        *conn, project, name,
        "import six\n"
        "def display():\n"
        "    return {'_display_type': 'stats', 'stats': [['six', six.__version__]]}\n",
        std::nullopt, "agent_generated");
    ASSERT_TRUE(artifact) << artifact.error().display();
    artifacts.push_back(artifact->artifact.id);
  }
  const fs::path release = scratch_ / "release";
  hold_at_start("sync", "/projects/", release);
  backend = start("second.log");
  auto run = [&](const std::string& artifact) {
    return test::request(backend->port(), "POST",
                         "/api/research-projects/" + project + "/artifacts/" + artifact + "/run");
  };
  test::HttpReply first_run, second_run;
  std::atomic<bool> second_done = false;
  std::jthread first([&] { first_run = run(artifacts[0]); });
  ASSERT_TRUE(held()) << log("second.log");
  std::jthread second([&] {
    second_run = run(artifacts[1]);
    second_done = true;
  });
  const std::string waiting = "A uv step is changing environment " + project +
                              "; the code waits for it to end before it runs";
  EXPECT_TRUE(test::eventually(
      [&] {
        return second_done ||
               test::slurp_file(scratch_ / "second.log").find(waiting) != std::string::npos;
      },
      kUvBound));
  test::write_text(release, "");
  first.join();
  second.join();
  for (const auto* r : {&first_run, &second_run}) {
    ASSERT_EQ(r->status, 200) << r->body << log("second.log");
    auto body = json::parse(r->body);
    EXPECT_EQ(body["status"], "success") << r->body;
    EXPECT_EQ(body["output_snapshot"], R"({"stats":[["six","1.17.0"]],"type":"stats"})")
        << r->body;
  }
  EXPECT_FALSE(fs::exists(own / environments::kPendingUvStepMark));
}

// A project's first install, on a disk that the project folders fill as uv is about to install:
// uv fails with the full disk before it has changed anything installed. The list names the
// package and the environment lacks it, so the mark stays; once there is room, the next code run
// syncs first and imports it.
TEST_F(CutUvStepsTest, AFirstInstallCutByAFullDiskIsFinishedByTheNextRunOnceThereIsRoom) {
  test::SmallDisk disk(app_ / "projects", 64u << 20);
  if (!disk.available()) GTEST_SKIP() << "no right to mount a file system of the test's own";
  // The shared environment as the desktop program leaves it, without packages: the project's
  // environment starts from its empty list.
  fs::path shared;
  ASSERT_TRUE(test::make_bare_shared_environment(app_, shared));
  ASSERT_TRUE(metadata::initialize_metadata(app_).has_value());
  metadata::EnvDetails details;
  details.env_type = metadata::EnvType::ResearchSession;
  details.path = shared.string();
  metadata::add_environment_to_metadata("agentic-session-shared", details);
  AgentGateway gateway({
      "<install_dependency><title>Tables</title><packages>tabulate</packages>"
      "</install_dependency>",
      "<done>\n<follow_up_prompt>Next?</follow_up_prompt>\n</done>",
      "<execute_python><title>Tables</title><filename>tables.py</filename><code>\n"
      "import tabulate\n"
      "def display():\n"
      "    return {'_display_type': 'stats', 'stats': [['rows', tabulate.tabulate([[1]])]]}\n"
      "</code></execute_python>",
      "<done>\n<follow_up_prompt>Next?</follow_up_prompt>\n</done>",
  });
  auto backend = start("first.log");
  const uint16_t port = backend->port();
  ASSERT_NO_FATAL_FAILURE(sign_in(port, gateway.base_url()));
  // The promotion's sync makes the project's own environment; the install's waits for the disk to
  // fill.
  const fs::path release = scratch_ / "release";
  hold_at_start("sync", "/projects/", release, 1);
  auto created = test::request(port, "POST", "/api/research-sessions", kFormHeaders,
                               form("prompt", "Install tabulate"));
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string session = json::parse(created.body)["id"];
  const std::string project = json::parse(created.body)["project_id"];
  const fs::path own = app_ / "projects" / project;
  ASSERT_TRUE(held()) << log("first.log");
  ASSERT_TRUE(disk.fill());
  test::write_text(release, "");

  json failed = last_of(settled_steps(port, session), "result_dependencies");
  ASSERT_TRUE(failed.is_object()) << log("first.log");
  EXPECT_EQ(failed["status"], "error") << failed.dump();
  EXPECT_NE(failed.dump().find("No space left on device"), std::string::npos) << failed.dump();
  EXPECT_NE(test::read_text(own / "pyproject.toml").find("tabulate"), std::string::npos);
  EXPECT_TRUE(fs::exists(own / environments::kPendingUvStepMark)) << log("first.log");

  disk.free();
  ASSERT_EQ(test::request(port, "POST", "/api/research-sessions/" + session + "/message",
                          kFormHeaders, form("message", "Show a table"))
                .status,
            200);
  json ran = last_of(settled_steps(port, session), "result_execute_python");
  ASSERT_TRUE(ran.is_object()) << log("first.log");
  EXPECT_EQ(ran["status"], "success") << ran.dump() << log("first.log");
  EXPECT_FALSE(fs::exists(own / environments::kPendingUvStepMark));
  backend->end(SIGTERM);
}

}  // namespace
}  // namespace kestrin
