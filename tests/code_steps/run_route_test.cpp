// Running a project artifact on demand through the real backend: its own code execution over the
// shared environment of the fake studio packages, its HTTP server on an ephemeral port, and its
// LLM client writing the notes from the fake gateway's reply. The backend's global database is the
// one of the process's application data folder; each test has a project of its own in it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/start.hpp"
#include "artifacts/artifact_files.hpp"
#include "artifacts/version_writer.hpp"
#include "common/logging.hpp"
#include "fixture.hpp"
#include "metadata/store.hpp"
#include "platform/file.hpp"
#include "support/assert_ok.hpp"
#include "support/http_client.hpp"
#include "support/python_env.hpp"

namespace kestrin::test {
namespace {

using nlohmann::json;

// Every string inside `j`, one after the other.
void collect_strings(const json& j, std::string& out) {
  if (j.is_string()) {
    out += j.get<std::string>();
    out += '\n';
  } else if (j.is_structured()) {
    for (const auto& v : j) collect_strings(v, out);
  }
}

class RunRouteTest : public CodeStepsTest {
 protected:
  void SetUp() override {
    CodeStepsTest::SetUp();
    if (HasFatalFailure()) return;
    // The start forgets registered environments whose folder is gone.
    fs::create_directories(project_dir_);
    api::KestrinConfig config;
    config.app_data_path = code_app_data();
    config.http_port = 0;
    config.install_kind = api::InstallKind::Repeat;
    config.keyring_path = dir_ / "keyring.json";
    config.sidecar_path = code_app_data().parent_path() / "sidecar";
    config.resources_path = test_resources();
    config.hosted_service_base_url = gateway_->base_url() + "/hosted";
    config.code_execution.browser_path = settings_.browser_path;
    config.code_execution.thumbnail_wait = settings_.thumbnail_wait;
    // Its uv cache is the machine's shared one, which other runs install from meanwhile.
    config.prune_uv_cache = false;
    auto started = api::start_kestrin(config);
    ASSERT_OK(started);
    backend_ = std::move(*started);
    backend_->runtime().access_tokens->set_source(
        []() -> std::expected<llm::TokenResponse, llm::AuthError> {
          return llm::TokenResponse{"success", std::nullopt, Secret(std::string("tok"))};
        });
    run_sql(
        "INSERT INTO research_projects (id, name, created_at, updated_at) VALUES "
        "(?, 'P', '2026-01-01 00:00:00', '2026-01-01 00:00:00')",
        {project_});
  }
  void TearDown() override {
    backend_.reset();
    CodeStepsTest::TearDown();
  }

  // A new artifact of the project with `code` as its version 1: the id and the content id.
  std::pair<std::string, std::string> create_artifact(const std::string& path,
                                                      const std::string& code) {
    auto conn = backend_->state()->global_pool.get();
    EXPECT_OK(conn);
    auto made = artifacts::version_writer::create_or_append_artifact_version(
        conn->get(), project_, path, code, std::nullopt, "agent_generated");
    EXPECT_OK(made);
    if (!made) return {};
    return {made->artifact.id, made->version.id};
  }

  // A new version of the artifact at `path`: its content id; empty when it could not be written.
  std::string append_version(const std::string& path, const std::string& code) {
    auto conn = backend_->state()->global_pool.get();
    EXPECT_OK(conn);
    if (!conn) return {};
    auto made = artifacts::version_writer::create_or_append_artifact_version(
        conn->get(), project_, path, code, std::nullopt, "agent_generated");
    EXPECT_OK(made);
    return made ? made->version.id : std::string();
  }

  HttpReply run(const std::string& artifact_id) {
    return test::request(
        backend_->http_port(), "POST",
        "/api/research-projects/" + project_ + "/artifacts/" + artifact_id + "/run");
  }
  HttpReply latest_output(const std::string& artifact_id) {
    return test::request(
        backend_->http_port(), "GET",
        "/api/research-projects/" + project_ + "/artifacts/" + artifact_id + "/latest-output");
  }

  void run_sql(const std::string& sql, const std::vector<db::Value>& binds) {
    auto conn = backend_->state()->global_pool.get();
    ASSERT_OK(conn);
    ASSERT_OK(conn->get().execute(sql, binds)) << sql;
  }
  // The backend's output rows of one content: {id, status, summary, notes_json} each, "<NULL>"
  // for NULL.
  std::vector<std::vector<std::string>> outputs_of(const std::string& content_id) {
    auto conn = backend_->state()->global_pool.get();
    EXPECT_OK(conn);
    auto st = conn->get().prepare(
        "SELECT id, status, summary, notes_json FROM project_artifact_outputs "
        "WHERE artifact_version_id = ? ORDER BY created_at");
    EXPECT_OK(st);
    EXPECT_OK(st->bind_all({content_id}));
    std::vector<std::vector<std::string>> rows;
    for (auto more = st->step(); more && *more; more = st->step()) {
      std::vector<std::string> row;
      for (int i = 0; i < 4; ++i) row.push_back(st->is_null(i) ? "<NULL>" : st->get_text(i));
      rows.push_back(std::move(row));
    }
    return rows;
  }

  std::unique_ptr<api::Backend> backend_;
};

TEST_F(RunRouteTest, ARunGivesANewOutputRowAndItsNotes) {
  const std::string code =
      "def display():\n"
      "    return {\"_display_type\": \"stats\", \"stats\": [[\"total\", sum([1, 2])]]}\n";
  auto [artifact, content] = create_artifact("analysis/total.py", code);
  ASSERT_FALSE(artifact.empty());
  ASSERT_TRUE(outputs_of(content).empty());
  script("agent_notes",
         "<notes><finding>The total is 3.</finding><methodology>A sum of two numbers."
         "</methodology></notes>");

  auto reply = run(artifact);
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto body = json::parse(reply.body);
  EXPECT_EQ(body["artifact_version_id"], content);
  EXPECT_EQ(body["status"], "success");
  EXPECT_EQ(body["output_snapshot"], R"({"stats":[["total",3]],"type":"stats"})");

  // The notes step is awaited before the answer: the row already carries them.
  const std::string notes = R"([{"text":"The total is 3.","type":"finding"},)"
                            R"({"text":"A sum of two numbers.","type":"methodology"}])";
  EXPECT_EQ(outputs_of(content),
            (std::vector<std::vector<std::string>>{
                {body["id"].get<std::string>(), "success", "Stats:\n  total: 3", notes}}));
  auto asked = gateway_bodies("agent_notes");
  ASSERT_EQ(asked.size(), 1u);
  std::string prompt;
  collect_strings(asked[0]["messages"], prompt);
  EXPECT_NE(prompt.find(code), std::string::npos) << prompt;
  EXPECT_NE(prompt.find("Result summary:\nStats:\n  total: 3"), std::string::npos) << prompt;

  auto latest = latest_output(artifact);
  ASSERT_EQ(latest.status, 200) << latest.body;
  auto out = json::parse(latest.body);
  EXPECT_EQ(out["created_at"], body["created_at"]);
  EXPECT_EQ(out["summary"], "Stats:\n  total: 3");
  EXPECT_EQ(out["notes"], json::parse(notes));
  EXPECT_EQ(backend_->children().live_count(), 0u);
}

TEST_F(RunRouteTest, AScriptThatRaisesGivesAnErrorOutputWithoutNotes) {
  auto [artifact, content] = create_artifact("broken.py", "raise ValueError('bad input')\n");
  ASSERT_FALSE(artifact.empty());

  auto reply = run(artifact);
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto body = json::parse(reply.body);
  EXPECT_EQ(body["status"], "error");
  ASSERT_TRUE(body["output_snapshot"].is_string()) << reply.body;
  EXPECT_NE(body["output_snapshot"].get<std::string>().find("ValueError: bad input"),
            std::string::npos)
      << reply.body;
  EXPECT_EQ(outputs_of(content),
            (std::vector<std::vector<std::string>>{
                {body["id"].get<std::string>(), "error", "<NULL>", "<NULL>"}}));
  EXPECT_TRUE(gateway_bodies("agent_notes").empty());
}

TEST_F(RunRouteTest, AFailedOutputInsertAnswersTheDatabaseError) {
  auto [artifact, content] = create_artifact("refused.py", "x = 1\n");
  ASSERT_FALSE(artifact.empty());
  run_sql(
      "CREATE TRIGGER refuse_outputs BEFORE INSERT ON project_artifact_outputs "
      "BEGIN SELECT RAISE(ABORT, 'outputs are refused'); END",
      {});
  log::CaptureSink logs;
  auto reply = run(artifact);
  // The database is the whole process's.
  run_sql("DROP TRIGGER refuse_outputs", {});
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, R"({"error":"Connection error: outputs are refused"})");
  // A database failure, not a task that broke.
  EXPECT_FALSE(logs.contains("panicked"));
  EXPECT_FALSE(logs.contains("Internal error"));
  EXPECT_TRUE(outputs_of(content).empty());
  EXPECT_TRUE(gateway_bodies("agent_notes").empty());
  EXPECT_EQ(backend_->children().live_count(), 0u);
}

// A run reads the artifact's version when its request begins and writes the file only after it
// found its environment. Holding the metadata file's lock (the environment lookup waits for it)
// puts a new version or a revert between the two: the run writes, runs and records the version
// that is current when it writes the file, and the file keeps that version's code.
TEST_F(RunRouteTest, ARunOverlappingANewVersionOrARevertRunsTheCurrentCode) {
  auto code = [](int n) {
    return fmt::format(
        "def display():\n    return {{\"_display_type\": \"text\", \"text\": \"v{}\"}}\n", n);
  };
  struct Case {
    std::string label;
    std::string path;
    bool revert;  // else a new version
  };
  const Case cases[] = {{"new version", "overlap/new.py", false},
                        {"revert", "overlap/reverted.py", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto [artifact, first] = create_artifact(c.path, code(1));
    ASSERT_FALSE(artifact.empty());
    const std::string second = c.revert ? append_version(c.path, code(2)) : std::string();
    // The version the run finds when it begins, and the one current when it writes.
    const std::string begun = c.revert ? second : first;
    std::string current = c.revert ? first : std::string();
    const int current_n = c.revert ? 1 : 3;

    auto metadata = platform::open_file(code_app_data() / ".kestrin-metadata",
                                        {.access = platform::Access::ReadWrite});
    ASSERT_OK(metadata);
    ASSERT_EQ(metadata::lock_metadata_file(*metadata), platform::LockResult::Acquired);
    HttpReply reply;
    std::thread runner([&] { reply = run(artifact); });
    // Long enough for the run's reads, well within the lookup's wait for the lock.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (c.revert) {
      auto reverted = test::request(
          backend_->http_port(), "POST",
          "/api/research-projects/" + project_ + "/artifacts/" + artifact + "/revert/1");
      EXPECT_EQ(reverted.status, 201) << reverted.body;
    } else {
      current = append_version(c.path, code(3));
    }
    metadata->reset();  // releases the lock
    runner.join();

    ASSERT_EQ(reply.status, 200) << reply.body;
    auto body = json::parse(reply.body);
    EXPECT_NE(body["artifact_version_id"], begun);
    EXPECT_EQ(body["artifact_version_id"], current);
    EXPECT_EQ(body["status"], "success");
    EXPECT_EQ(body["output_snapshot"], fmt::format(R"({{"text":"v{}","type":"text"}})", current_n))
        << reply.body;
    EXPECT_EQ(read_text(project_dir_ / "artifacts" / c.path),
              artifacts::artifact_run::artifact_file_content(code(current_n)));
  }
}

// Runs and reverts at once: whichever writes last, the file holds the current version's code.
TEST_F(RunRouteTest, ConcurrentRunsAndRevertsLeaveTheCurrentCodeInTheFile) {
  auto [artifact, first] = create_artifact("busy.py", "x = 1\n");
  ASSERT_FALSE(artifact.empty());
  ASSERT_FALSE(append_version("busy.py", "x = 2\n").empty());
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      if (run(artifact).status != 200) ++failed;
    });
    threads.emplace_back([&, i] {
      auto r = test::request(backend_->http_port(), "POST",
                             "/api/research-projects/" + project_ + "/artifacts/" + artifact +
                                 "/revert/" + std::to_string(i % 2 + 1));
      if (r.status != 201) ++failed;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  std::string current_code;
  {
    auto conn = backend_->state()->global_pool.get();
    ASSERT_OK(conn);
    auto current = artifacts::artifact_files::read_current_code(conn->get(), artifact);
    ASSERT_OK(current);
    current_code = current->code;
  }
  const std::string file = read_text(project_dir_ / "artifacts" / "busy.py");
  EXPECT_TRUE(file == current_code ||
              file == artifacts::artifact_run::artifact_file_content(current_code))
      << file.substr(0, 40) << " vs " << current_code;
}

// More runs on demand than the server has workers, each sleeping for a while: they queue for
// the Python runs' places without holding a worker, so the settings route answers at once all
// along, and at most the gate's bound of them run at a time.
TEST_F(RunRouteTest, ManyRunsQueueBeyondTheBoundWhileOtherRoutesAnswer) {
  constexpr int kRuns = 20;
  const size_t bound = backend_->runtime().python_runs->limit();
  ASSERT_LT(bound, static_cast<size_t>(kRuns));
  const fs::path intervals = dir_ / "intervals";
  fs::create_directories(intervals);
  const std::string code = fmt::format(
      "import os, time\n"
      "start = time.time()\n"
      "time.sleep(2)\n"
      "with open(os.path.join('{}', str(os.getpid())), 'w') as f:\n"
      "    f.write(f'{{start}} {{time.time()}}')\n"
      "def display():\n"
      "    return 1\n",
      intervals.string());
  std::vector<std::string> artifacts;
  for (int i = 0; i < kRuns; ++i) {
    artifacts.push_back(create_artifact(fmt::format("load/run_{}.py", i), code).first);
    ASSERT_FALSE(artifacts.back().empty());
  }

  std::atomic<int> answered{0}, ok{0};
  std::vector<std::thread> runs;
  for (const auto& a : artifacts) {
    runs.emplace_back([&, a] {
      auto reply = run(a);
      if (reply.status == 200 && json::parse(reply.body)["status"] == "success") ++ok;
      ++answered;
    });
  }
  // A reader of the settings every 100 ms while the runs are under way.
  std::vector<double> reads_ms;
  int failed_reads = 0;
  while (answered.load() < kRuns) {
    const auto t0 = std::chrono::steady_clock::now();
    auto reply = test::request(backend_->http_port(), "GET", "/api/settings");
    reads_ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (reply.status != 200) ++failed_reads;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  for (auto& t : runs) t.join();
  EXPECT_EQ(ok.load(), kRuns);
  EXPECT_EQ(failed_reads, 0);
  ASSERT_GT(reads_ms.size(), 10u);
  // Generous: the point is that no read waits behind a run.
  EXPECT_LT(*std::max_element(reads_ms.begin(), reads_ms.end()), 1000.0);

  // Each run's own start and end; the most that overlapped never passes the bound.
  std::vector<std::pair<double, int>> edges;
  for (const auto& f : fs::directory_iterator(intervals)) {
    std::istringstream in(read_text(f.path()));
    double start = 0, end = 0;
    ASSERT_TRUE(in >> start >> end) << f.path();
    edges.emplace_back(start, 1);
    edges.emplace_back(end, -1);
  }
  ASSERT_EQ(edges.size(), 2u * kRuns);
  std::sort(edges.begin(), edges.end());
  int now = 0, peak = 0;
  for (const auto& [_, d] : edges) peak = std::max(peak, now += d);
  EXPECT_LE(peak, static_cast<int>(bound));
  EXPECT_GE(peak, 2);  // and they did run side by side
  EXPECT_EQ(backend_->children().live_count(), 0u);
}

}  // namespace
}  // namespace kestrin::test
