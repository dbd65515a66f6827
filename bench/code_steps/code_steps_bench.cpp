// The code step pipeline's own cost and the summary of a large table.
//
// TrivialBlock takes an agent reply holding one <execute_python> block whose display() returns
// 1, parses it and runs the block through execute_code_block (artifact version, artifact run
// through the real uv, output row, result step, event link); notes start in the background with
// no LLM client, so they end at once. RunAlone runs the same artifact file the same way through
// run_python alone. The pipeline's overhead is the difference of the two medians. Target: under
// 20 ms. SummarizeTable summarises a 5 MB table result (50,000 rows of 8 columns). Target: under
// 50 ms.
#include <benchmark/benchmark.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/actions/parsing/parsing.hpp"
#include "agent/code_execution/code_execution.hpp"
#include "agent/result_summary/result_summary.hpp"
#include "agent/step_utils/step_utils.hpp"
#include "code_execution/python_runner.hpp"
#include "db/paths.hpp"
#include "metadata/store.hpp"
#include "migrations/startup.hpp"
#include "support/python_env.hpp"
#include "uv_commands/ssl_fallback.hpp"

namespace {

using namespace kestrin;
namespace fs = std::filesystem;

using Workspace = test::PythonWorkspace;

struct Setup {
  Workspace ws{Workspace::Uv::Real};
  fs::path env = ws.app_ / "sessions" / "agentic-session-shared";
  std::optional<db::DbPool> pool;
  std::shared_ptr<platform::ChildRegistry> children = std::make_shared<platform::ChildRegistry>();
  agent::code_execution::CodeExecutionServices services;
  int counter = 0;

  Setup() {
    test::write_text(env / "pyproject.toml",
                     "[project]\nname = \"bench\"\nversion = \"0.1.0\"\nrequires-python = "
                     "\">=3.11\"\ndependencies = []\n");
    for (const char* sub : {"venv", "sync"}) {
      auto r = uv_commands::run_uv_command_with_ssl_fallback(
          ws.ctx(), sub, {"--directory", env.string()}, "bench");
      if (!r || !r->succeeded()) std::abort();
    }
    metadata::EnvDetails shared;
    shared.path = env.string();
    shared.env_type = metadata::EnvType::ResearchSession;
    metadata::add_environment_to_metadata("agentic-session-shared", shared);
    metadata::add_environment_to_metadata("proj", shared);

    const fs::path db_file = ws.app_ / "databases" / "vexora_studio.db";
    if (!db::run_global_migrations(db_file)) std::abort();
    auto p = db::DbPool::build(db::db_uri(db_file), db::PoolSettings::global());
    if (!p) std::abort();
    pool.emplace(std::move(*p));
    auto conn = pool->get();
    (void)conn->get().exec(
        "INSERT INTO research_projects (id, name, created_at, updated_at) VALUES "
        "('proj', 'P', '2026-01-01 00:00:00', '2026-01-01 00:00:00');"
        "INSERT INTO research_sessions (id, prompt, status, created_at, updated_at, project_id) "
        "VALUES ('s', 'q', 'running', '2026-01-01 00:00:00', '2026-01-01 00:00:00', 'proj');");

    artifacts::artifact_run::ExecutionServices ex;
    ex.children = children;
    ex.write_utils_package = agent::step_utils::write_utils_package;
    ex.summarize_result = [](std::string_view t) {
      return agent::result_summary::summarize_result(t);
    };
    ex.credential_scope = [](std::string_view) { return std::string("PROJECT_PROJ"); };
    ex.load_credentials = [](std::string_view) { return std::map<std::string, std::string>(); };
    services.executor = std::make_shared<const artifacts::artifact_run::ArtifactRunner>(ex);
    services.background = std::make_shared<TaskGroup>("bench notes");
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

constexpr std::string_view kCode = "def display():\n    return 1\n";

void TrivialBlock(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) {
    std::string reply = "<execute_python><title>One</title><filename>one_" +
                        std::to_string(++s.counter) + ".py</filename><code>\n" +
                        std::string(kCode) + "</code></execute_python>";
    auto blocks = agent::actions::parsing::parse_blocks(reply);
    const auto& fields = blocks.front().as<research::BlockKind::ExecutePython>();
    agent::code_execution::CodeBlock block{
        "s",         "proj",           "execute_python",   fields.title,
        fields.code, *fields.filename, s.ws.app_.string(), "",
        ""};
    auto r = agent::code_execution::execute_code_block(s.services, *s.pool, block);
    if (!r) state.SkipWithError(r.error().display().c_str());
  }
  s.services.background->wait_for(std::chrono::seconds(30));
}

void RunAlone(benchmark::State& state) {
  Setup& s = setup();
  const fs::path project = s.ws.app_ / "projects" / "proj";
  test::write_text(project / "artifacts" / "alone.py",
                   artifacts::artifact_run::artifact_file_content(kCode));
  agent::step_utils::write_utils_package(project, "PROJECT_PROJ");
  code_execution::PythonRun run;
  run.env_dir = s.env.string();
  run.script_path = project / "artifacts" / "alone.py";
  run.module = "artifacts.alone";
  run.working_dir = project;
  run.timeout = std::chrono::seconds(120);
  for (auto _ : state) {
    auto out = code_execution::run_python(run, *s.children);
    if (!out || out->exit_code != 0) state.SkipWithError("run failed");
  }
}

std::string table_json() {
  nlohmann::json rows = nlohmann::json::array();
  for (int i = 0; i < 50'000; ++i) {
    rows.push_back({{"id", i},
                    {"city", "City " + std::to_string(i % 97)},
                    {"amount", i * 1.25},
                    {"count", i % 13},
                    {"flag", i % 2 == 0},
                    {"note", "note-" + std::to_string(i)},
                    {"ratio", (i % 100) / 100.0},
                    {"region", i % 3 == 0 ? "EMEA" : "AMER"}});
  }
  return nlohmann::json(
             {{"type", "dataframe"},
              {"columns", {"id", "city", "amount", "count", "flag", "note", "ratio", "region"}},
              {"total_rows", 50'000},
              {"data", rows}})
      .dump();
}

void SummarizeTable(benchmark::State& state) {
  static const std::string text = table_json();
  for (auto _ : state) benchmark::DoNotOptimize(agent::result_summary::summarize_result(text));
  state.counters["bytes"] = static_cast<double>(text.size());
}

// The same table through a tree: reading the text into one, and the summary of the tree.
// summarize_result reads a table through the fast reader's view instead, without a tree.
void ReadTable(benchmark::State& state) {
  static const std::string text = table_json();
  for (auto _ : state) benchmark::DoNotOptimize(agent::result_summary::read_result_json(text));
}

void SummarizeReadTable(benchmark::State& state) {
  static const auto doc = agent::result_summary::read_result_json(table_json());
  for (auto _ : state) benchmark::DoNotOptimize(agent::result_summary::summarize_value(*doc));
}

}  // namespace

BENCHMARK(SummarizeTable)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(ReadTable)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(SummarizeReadTable)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly();
BENCHMARK(RunAlone)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20)
    ->Repetitions(3)
    ->ReportAggregatesOnly();
BENCHMARK(TrivialBlock)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20)
    ->Repetitions(3)
    ->ReportAggregatesOnly();

BENCHMARK_MAIN();
