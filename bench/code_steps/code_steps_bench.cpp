// The code step pipeline's own cost, a pandas step in a fresh environment, and the summary of a
// large table.
//
// TrivialBlock takes an agent reply holding one <execute_python> block whose display() returns
// 1, parses it and runs the block through execute_code_block (artifact version, artifact run
// through the real uv, output row, result step, event link); notes start in the background with
// no LLM client, so they end at once. RunAlone runs the same artifact file the same way through
// run_python alone. The pipeline's overhead is the difference of the two medians. Target: under
// 20 ms. SummarizeTable summarises a 5 MB table result (50,000 rows of 8 columns). Target: under
// 50 ms.
//
// PandasStepFreshEnv makes a project environment with create_env (uv venv, uv sync of the
// studio's plotting and image packages and pandas, registration; its time is the counter
// "create_s") and then runs a block that builds a pandas table through execute_code_block in it,
// from the start of the step to its stored result (the time reported, and the counter
// "step_ms"), alternating with that environment's interpreter on `-c "import pandas"` (the
// counter "import_ms"). Both run as on a machine that keeps no bytecode (PYTHONDONTWRITEBYTECODE=1
// for every child from then on), so only what the environment's creation compiled is there.
// Target: "step_per_import" at most 1.1 (medians).
//
// FigureStepWarmEnv runs a reply whose block plots a bar chart of 1,000 rows with the shipped
// plotting package, in that environment, to its stored step with thumbnails. Target: under 1.5 s.
#include <benchmark/benchmark.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "agent/actions/parsing/parsing.hpp"
#include "agent/code_steps/code_execution/code_execution.hpp"
#include "agent/code_steps/result_summary/result_summary.hpp"
#include "agent/code_steps/step_utils/step_utils.hpp"
#include "bench_size.hpp"
#include "db/paths.hpp"
#include "environments/create_env.hpp"
#include "environments/templates.hpp"
#include "metadata/store.hpp"
#include "migrations/startup.hpp"
#include "support/python_env.hpp"
#include "utils/global_state.hpp"
#include "uv_commands/python_runner.hpp"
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
  std::shared_ptr<CountingGate> python_runs =
      std::make_shared<CountingGate>(uv_commands::kPythonRunLimit);
  agent::code_steps::code_execution::CodeExecutionServices services;
  int counter = 0;

  Setup() {
    ws.sync_env(env);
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
    ex.python_runs = python_runs;
    ex.write_utils_package = agent::code_steps::step_utils::write_utils_package;
    ex.summarize_result = [](std::string_view t) {
      return agent::code_steps::result_summary::summarize_result(t);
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
    agent::code_steps::code_execution::CodeBlock block{
        "s",         "proj",           "execute_python",   fields.title,
        fields.code, *fields.filename, s.ws.app_.string(), "",
        ""};
    auto r = agent::code_steps::code_execution::execute_code_block(s.services, *s.pool, block);
    if (!r) state.SkipWithError(r.error().display().c_str());
  }
  s.services.background->wait_for(std::chrono::seconds(30));
}

void RunAlone(benchmark::State& state) {
  Setup& s = setup();
  const fs::path project = s.ws.app_ / "projects" / "proj";
  test::write_text(project / "artifacts" / "alone.py",
                   artifacts::artifact_run::artifact_file_content(kCode));
  agent::code_steps::step_utils::write_utils_package(project, "PROJECT_PROJ");
  uv_commands::PythonRun run;
  run.env_dir = s.env.string();
  run.script_path = project / "artifacts" / "alone.py";
  run.module = "artifacts.alone";
  run.working_dir = project;
  run.timeout = std::chrono::seconds(120);
  for (auto _ : state) {
    auto out = uv_commands::run_python(run, *s.children, *s.python_runs);
    if (!out || out->exit_code != 0) state.SkipWithError("run failed");
  }
}

struct FreshPandasEnv {
  Setup& s = setup();
  fs::path env = s.ws.app_ / "projects" / "fresh";
  double create_seconds = 0;
  int counter = 0;

  FreshPandasEnv() {
    ::setenv("PYTHONDONTWRITEBYTECODE", "1", 1);
    const std::string find_links = environments::find_links_folder(utils::global_resources_path());
    test::write_text(env / "pyproject.toml",
                     "[project]\nname = \"fresh\"\nversion = \"0.1.0\"\nrequires-python = "
                     "\">=3.11\"\ndependencies = [\"vexora\", \"pictrel\", \"pandas\"]\n\n"
                     "[tool.uv]\nfind-links = [" +
                         nlohmann::json(find_links).dump() + "]\n");
    const auto start = std::chrono::steady_clock::now();
    auto made =
        environments::create_env(s.ws.ctx(), "fresh", metadata::EnvType::ResearchProject, false);
    if (!made) std::abort();
    create_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    auto conn = s.pool->get();
    (void)conn->get().exec(
        "INSERT INTO research_projects (id, name, created_at, updated_at) VALUES "
        "('fresh', 'F', '2026-01-01 00:00:00', '2026-01-01 00:00:00');"
        "INSERT INTO research_sessions (id, prompt, status, created_at, updated_at, project_id) "
        "VALUES ('sf', 'q', 'running', '2026-01-01 00:00:00', '2026-01-01 00:00:00', 'fresh');");
  }
};

FreshPandasEnv& fresh_pandas_env() {
  static FreshPandasEnv f;
  return f;
}

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Each iteration runs the import, then the step; the two alternate so that a change in the
// machine's load meets both alike. The time reported is the step's.
void PandasStepFreshEnv(benchmark::State& state) {
  FreshPandasEnv& f = fresh_pandas_env();
  const std::string code =
      "import pandas as pd\n"
      "def display():\n"
      "    return pd.DataFrame({'city': ['Oslo', 'Rome'], 'sales': [1.5, None]})\n";
  platform::ProcessSpec import_pandas;
  import_pandas.argv = {(f.env / ".venv" / "bin" / "python").string(), "-c", "import pandas"};
  import_pandas.working_dir = f.env;
  std::vector<double> step_ms, import_ms;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto out = platform::run_process(import_pandas, *f.s.children);
    if (!out || !out->succeeded()) state.SkipWithError("the import failed");
    const auto t1 = std::chrono::steady_clock::now();
    agent::code_steps::code_execution::CodeBlock block{
        "sf",
        "fresh",
        "execute_python",
        "Table",
        code,
        "table_" + std::to_string(++f.counter) + ".py",
        f.s.ws.app_.string(),
        "",
        ""};
    auto r = agent::code_steps::code_execution::execute_code_block(f.s.services, *f.s.pool, block);
    if (!r) state.SkipWithError(r.error().display().c_str());
    const auto t2 = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t2 - t1).count());
    import_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    step_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  f.s.services.background->wait_for(std::chrono::seconds(30));
  state.counters["create_s"] = f.create_seconds;
  state.counters["import_ms"] = median_of(import_ms);
  state.counters["step_ms"] = median_of(step_ms);
  state.counters["step_per_import"] = median_of(step_ms) / median_of(import_ms);
}

// A bar chart of a 1,000-row table through the shipped plotting and image packages, from the
// agent's reply (parsed here) to the stored step with its thumbnails (a dark and a light render)
// and the session's thumbnail list, in the warm environment of the case above.
void FigureStepWarmEnv(benchmark::State& state) {
  FreshPandasEnv& f = fresh_pandas_env();
  const std::string code =
      "import pandas as pd\n"
      "import vexora.express as vx\n"
      "def display():\n"
      "    df = pd.DataFrame({'month': [f'M{i:04d}' for i in range(1000)],\n"
      "                       'revenue': [(i * 37) % 101 for i in range(1000)]})\n"
      "    return vx.bar(df, x='month', y='revenue', title='Revenue by month')\n";
  for (auto _ : state) {
    const std::string reply = "<execute_python><title>Chart</title><filename>chart_" +
                              std::to_string(++f.counter) + ".py</filename><code>\n" + code +
                              "</code></execute_python>";
    auto blocks = agent::actions::parsing::parse_blocks(reply);
    const auto& fields = blocks.front().as<research::BlockKind::ExecutePython>();
    agent::code_steps::code_execution::CodeBlock block{
        "sf",        "fresh",          "execute_python",     fields.title,
        fields.code, *fields.filename, f.s.ws.app_.string(), "",
        ""};
    auto r = agent::code_steps::code_execution::execute_code_block(f.s.services, *f.s.pool, block);
    if (!r) state.SkipWithError(r.error().display().c_str());
  }
  f.s.services.background->wait_for(std::chrono::seconds(30));
  auto conn = f.s.pool->get();
  auto st = conn->get().prepare("SELECT thumbnails_json FROM research_sessions WHERE id = 'sf'");
  if (!st || !st->step().value_or(false) || st->is_null(0)) {
    state.SkipWithError("no thumbnail was stored");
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
  for (auto _ : state)
    benchmark::DoNotOptimize(agent::code_steps::result_summary::summarize_result(text));
  state.counters["bytes"] = static_cast<double>(text.size());
}

// The same table through a tree: reading the text into one, and the summary of the tree.
// summarize_result reads a table through the fast reader's view instead, without a tree.
void ReadTable(benchmark::State& state) {
  static const std::string text = table_json();
  for (auto _ : state)
    benchmark::DoNotOptimize(agent::code_steps::result_summary::read_result_json(text));
}

void SummarizeReadTable(benchmark::State& state) {
  static const auto doc = agent::code_steps::result_summary::read_result_json(table_json());
  for (auto _ : state)
    benchmark::DoNotOptimize(agent::code_steps::result_summary::summarize_value(*doc));
}

}  // namespace

BENCHMARK(SummarizeTable)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(kestrin::bench::sized(5, 1))
    ->ReportAggregatesOnly();
BENCHMARK(ReadTable)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(kestrin::bench::sized(5, 1))
    ->ReportAggregatesOnly();
BENCHMARK(SummarizeReadTable)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(kestrin::bench::sized(5, 1))
    ->ReportAggregatesOnly();
BENCHMARK(RunAlone)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20)
    ->Repetitions(kestrin::bench::sized(3, 1))
    ->ReportAggregatesOnly();
BENCHMARK(TrivialBlock)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20)
    ->Repetitions(kestrin::bench::sized(3, 1))
    ->ReportAggregatesOnly();

// After the cases above: from here on no child writes bytecode.
BENCHMARK(PandasStepFreshEnv)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(15)
    ->Repetitions(kestrin::bench::sized(3, 1))
    ->ReportAggregatesOnly()
    ->UseManualTime();
BENCHMARK(FigureStepWarmEnv)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10)
    ->Repetitions(kestrin::bench::sized(3, 1))
    ->ReportAggregatesOnly();

BENCHMARK_MAIN();
