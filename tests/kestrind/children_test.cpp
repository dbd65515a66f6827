// The code runs of the real backend executable, through the real uv and the shipped runtime:
// what their environment holds, and that none of them outlives the backend, however it ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <re2/re2.h>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "artifacts/version_writer.hpp"
#include "common/app_data.hpp"
#include "db/paths.hpp"
#include "db/sqlite.hpp"
#include "metadata/init.hpp"
#include "metadata/store.hpp"
#include "platform/process.hpp"
#include "platform/process_info.hpp"
#include "support/bare_shared_environment.hpp"
#include "support/eventually.hpp"
#include "support/python_env.hpp"
#include "support/run_kestrind.hpp"
#include "support/temp_dir.hpp"

namespace kestrin {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::eventually;
using test::Running;
namespace fs = std::filesystem;

// Writes what it is and what it was given where the test looks, then runs until killed.
constexpr std::string_view kEndless =
    "import json, os, time\n"
    "info = {'pid': os.getpid(), 'ppid': os.getppid(), 'pgid': os.getpgid(0),\n"
    "        'env': dict(os.environ)}\n"
    "with open('child.json.tmp', 'w') as f:\n"
    "    json.dump(info, f)\n"
    "os.replace('child.json.tmp', 'child.json')\n"
    "while True:\n"
    "    time.sleep(0.05)\n";

// The live processes (zombies left out) of a process group.
std::vector<uint32_t> group_members(int64_t group) {
  std::vector<uint32_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto pid = static_cast<uint32_t>(std::stoul(name));
    auto st = platform::read_process_stat(pid);
    if (st && st->group == group && st->state != 'Z' && st->state != 'X') out.push_back(pid);
  }
  return out;
}

struct CodeRun {
  uint32_t python = 0;
  uint32_t uv = 0;
  int64_t group = 0;
  json env;
};

class KestrindChildren : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = scratch_ / "app";
    project_dir_ = app_ / "projects" / project_;
    fs::create_directories(project_dir_);
    // The shared session environment: a venv of the shipped runtime with no packages.
    fs::path shared;
    ASSERT_TRUE(test::make_bare_shared_environment(app_, shared));

    set_app_data_path(app_.string());
    ASSERT_TRUE(metadata::initialize_metadata(app_).has_value());
    metadata::EnvDetails d;
    d.env_type = metadata::EnvType::ResearchSession;
    d.path = shared.string();
    metadata::add_environment_to_metadata("agentic-session-shared", d);
    d.path = project_dir_.string();
    metadata::add_environment_to_metadata(project_, d);

    // The databases, then the project and its endless artifact.
    auto first = test::run_kestrind(scratch_.path(), {"--app-data", app_.string()}, {});
    ASSERT_EQ(first.code, 0) << first.err;
    auto conn = db::Connection::open(db::db_uri(app_ / "databases/vexora_studio.db"));
    ASSERT_TRUE(conn);
    ASSERT_TRUE(
        conn->execute("INSERT INTO research_projects (id, name, created_at, updated_at) "
                      "VALUES (?, 'P', '2026-01-01 00:00:00', '2026-01-01 00:00:00')",
                      {project_}));
    auto artifact = artifacts::version_writer::create_or_append_artifact_version(
        *conn, project_, "endless.py", std::string(kEndless), std::nullopt, "agent_generated");
    ASSERT_TRUE(artifact) << artifact.error().display();
    artifact_ = artifact->artifact.id;

    fs::create_directories(scratch_ / "sidecar");
    fs::create_symlink(KESTRIN_UV_PROGRAM, scratch_ / "sidecar" / "uv");
    for (char** e = environ; *e != nullptr; ++e) env_.emplace_back(*e);
    // The backend's own secrets and settings, which no child of it may see.
    env_.insert(env_.end(), {"TELEMETRY_COLLECTOR_TOKEN=collector-secret",
                             "E2E_KEYRING_PATH=" + (scratch_ / "keyring.json").string(),
                             "OTEL_EXPORTER_OTLP_HEADERS=Authorization=Bearer header-secret",
                             "KESTRIN_CHILD_MARKER=passed-on"});
  }

  void TearDown() override {
    // Whatever a failing test left running, if it still is what the test started.
    for (const auto& [group, start_time] : groups_) {
      auto st = platform::read_process_stat(static_cast<uint32_t>(group));
      if (st && st->start_time == start_time) ::kill(-static_cast<pid_t>(group), SIGKILL);
    }
    set_app_data_path("");
  }

  std::unique_ptr<Running> start(const std::string& log_name) {
    return std::make_unique<Running>(
        scratch_.path(),
        std::vector<std::string>{"--app-data", app_.string(), "--sidecar-path",
                                 (scratch_ / "sidecar").string(), "--resources-path",
                                 (test::build_dir() / "resources").string(), "--install-kind",
                                 "repeat"},
        test::RunningOptions{.env = env_, .stderr_file = scratch_ / log_name});
  }

  // Asks the backend to run the artifact (the answer never comes: the run does not end) and
  // waits until the script has said who it is.
  std::optional<CodeRun> start_code_run(const Running& backend) {
    fs::remove(project_dir_ / "child.json");
    socket_.emplace(ioc_);
    socket_->connect({boost::asio::ip::make_address("127.0.0.1"), backend.port()});
    std::string req = "POST /api/research-projects/" + project_ + "/artifacts/" + artifact_ +
                      "/run HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(backend.port()) +
                      "\r\nContent-Length: 0\r\n\r\n";
    boost::asio::write(*socket_, boost::asio::buffer(req));
    if (!eventually([&] { return fs::exists(project_dir_ / "child.json"); }, 60s)) {
      return std::nullopt;
    }
    auto info = json::parse(test::read_text(project_dir_ / "child.json"));
    const auto group = info["pgid"].get<int64_t>();
    if (auto st = platform::read_process_stat(static_cast<uint32_t>(group))) {
      groups_.emplace_back(group, st->start_time);
    }
    return CodeRun{info["pid"].get<uint32_t>(), info["ppid"].get<uint32_t>(),
                   info["pgid"].get<int64_t>(), info["env"]};
  }

  // What the records folder holds: one folder per backend, one file per group in it.
  size_t recording_backends() {
    std::error_code ec;
    size_t n = 0;
    for (auto it = fs::directory_iterator(app_ / "child-groups", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec)) {
      ++n;
    }
    return n;
  }
  bool recorded(int64_t group) {
    std::error_code ec;
    for (const auto& owner : fs::directory_iterator(app_ / "child-groups", ec)) {
      if (fs::exists(owner.path() / std::to_string(group))) return true;
    }
    return false;
  }

  test::TempDir scratch_{"kestrind-children"};
  fs::path app_, project_dir_;
  std::string project_ = "p-children", artifact_;
  std::vector<std::string> env_;
  std::vector<std::pair<int64_t, uint64_t>> groups_;  // each code run's group and start time
  boost::asio::io_context ioc_;
  std::optional<boost::asio::ip::tcp::socket> socket_;
};

TEST_F(KestrindChildren, ACodeRunSeesNoneOfTheBackendsSecretsAndDiesWithAKilledBackend) {
  auto backend = start("first.log");
  ASSERT_NE(backend->port(), 0);
  auto run = start_code_run(*backend);
  ASSERT_TRUE(run) << test::slurp_file(scratch_ / "first.log");

  // uv leads the group and runs Python as a child of its own.
  EXPECT_EQ(run->group, run->uv);
  EXPECT_NE(run->python, run->uv);
  EXPECT_EQ(test::read_text("/proc/" + std::to_string(run->uv) + "/comm"), "uv\n");
  for (const char* name :
       {"TELEMETRY_COLLECTOR_TOKEN", "E2E_KEYRING_PATH", "OTEL_EXPORTER_OTLP_HEADERS"}) {
    EXPECT_FALSE(run->env.contains(name)) << name;
  }
  EXPECT_EQ(run->env.value("KESTRIN_CHILD_MARKER", ""), "passed-on");
  EXPECT_TRUE(recorded(run->group));

  backend->end(SIGKILL);
  EXPECT_TRUE(eventually([&] { return group_members(run->group).empty(); }))
      << "left running: " << group_members(run->group).size();
  EXPECT_FALSE(platform::process_exists(run->python));

  // The next start has nothing left to end, and keeps no record of what ended.
  auto again = start("second.log");
  ASSERT_NE(again->port(), 0);
  EXPECT_EQ(test::slurp_file(scratch_ / "second.log").find("left running by an earlier backend"),
            std::string::npos);
  // Only the running backend keeps records, and none of the group that ended.
  EXPECT_EQ(recording_backends(), 1u);
  EXPECT_FALSE(recorded(run->group));
}

TEST_F(KestrindChildren, TheNextStartEndsTheGroupsABackendKilledWithItsGuardianLeft) {
  auto backend = start("first.log");
  ASSERT_NE(backend->port(), 0);
  auto run = start_code_run(*backend);
  ASSERT_TRUE(run) << test::slurp_file(scratch_ / "first.log");

  // The backend and its guardian at once, as a kill of the terminal's group does.
  backend->end(SIGKILL, true);
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(platform::process_exists(run->python));
  ASSERT_TRUE(platform::process_exists(run->uv));

  auto again = start("second.log");
  ASSERT_NE(again->port(), 0);
  EXPECT_TRUE(eventually([&] { return group_members(run->group).empty(); }))
      << "left running: " << group_members(run->group).size();
  // The code run's group at least; the start-up's own Python warm-up may still have been
  // running too when the backend was killed on a busy machine.
  EXPECT_TRUE(RE2::PartialMatch(
      test::slurp_file(scratch_ / "second.log"),
      "Ended [1-9][0-9]* child process groups left running by an earlier backend"))
      << test::slurp_file(scratch_ / "second.log");
  // Only the running backend keeps records, and none of the group that ended.
  EXPECT_EQ(recording_backends(), 1u);
  EXPECT_FALSE(recorded(run->group));
}

}  // namespace
}  // namespace kestrin
