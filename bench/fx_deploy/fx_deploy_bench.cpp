// A first self-hosted deployment through a running backend: POST of an artifact's generated app
// whose project environment holds the studio's own distributions (so the package carries their
// wheels), to the self-hosted platform's loopback stand-in with its real `git http-backend`. Timed
// from the request to its answer, by which the app's address is recorded: the app's creation,
// the package (version snapshot, import trace, credential scan, wheels, the requirements export
// by uv), the git push and the record. Each iteration deploys an artifact of its own. Target:
// under 3 s (median of 10).
#include <benchmark/benchmark.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "api/start.hpp"
#include "artifacts/version_writer.hpp"
#include "bench_size.hpp"
#include "db/settings.hpp"
#include "fakes/fx_platform.hpp"
#include "handlers/runtime.hpp"
#include "metadata/store.hpp"
#include "support/http_client.hpp"
#include "support/python_env.hpp"

namespace {

using namespace kestrin;
namespace fs = std::filesystem;

struct Setup {
  test::PythonWorkspace ws{test::PythonWorkspace::Uv::Real};
  fakes::FakeFxPlatform platform{ws.root_ / "platform", "fx-token", "ada"};
  std::unique_ptr<api::Backend> backend;
  int next = 0;

  Setup() {
    const fs::path env = ws.root_ / "envs" / "p1";
    ws.sync_env(env, "\"flarn\", \"flarn-embedded\", \"vexora\", \"pandas\"");
    api::KestrinConfig config;
    config.app_data_path = ws.app_;
    config.http_port = 0;
    config.install_kind = api::InstallKind::Repeat;
    config.keyring_path = ws.root_ / "keyring.json";
    config.sidecar_path = ws.sidecar_;
    config.resources_path = test::test_resources();
    config.prune_uv_cache = false;
    config.fx_platform.base_url = platform.base_url();
    auto started = api::start_kestrin(config);
    if (!started) std::abort();
    backend = std::move(*started);
    if (!handlers::runtime()->tokens->store_access_token("fx-token")) std::abort();
    metadata::EnvDetails d;
    d.path = env.string();
    d.env_type = metadata::EnvType::ResearchProject;
    d.services = std::vector<metadata::Service>{metadata::Service{}};
    metadata::add_environment_to_metadata("p1", d);
    auto conn = backend->state()->global_pool.get();
    if (!conn) std::abort();
    (void)conn->get().exec("DELETE FROM settings");
    db::SettingsRow settings;
    settings.id = "s";
    settings.fx_client_url = "https://fx.example.com/";
    if (!db::execute_settings_insert(conn->get(), settings)) std::abort();
    if (!conn->get().exec(
            "INSERT INTO research_projects (id, name, created_at, updated_at) VALUES "
            "('p1', 'P', '2026-01-01 00:00:00', '2026-01-01 00:00:00');"
            "INSERT INTO research_sessions (id, prompt, status, created_at, updated_at, "
            "project_id) VALUES ('s1', 'q', 'done', '2026-01-01 00:00:00', "
            "'2026-01-01 00:00:00', 'p1');")) {
      std::abort();
    }
    write(conn->get(), "sales_data.py",
          "import pandas as pd\n\ndef totals():\n    return pd.DataFrame({'city': ['Oslo'], "
          "'sales': [9]})\n");
  }

  static std::string write(db::Connection& conn, const std::string& path, const std::string& code) {
    auto r = artifacts::version_writer::create_or_append_artifact_version(conn, "p1", path, code,
                                                                          "s1", "agent_generated");
    if (!r) std::abort();
    return r->artifact.id;
  }

  // A new generated app with a successful output; its artifact id.
  std::string new_app() {
    auto conn = backend->state()->global_pool.get();
    if (!conn) std::abort();
    const int n = ++next;
    auto r = artifacts::version_writer::create_or_append_artifact_version(
        conn->get(), "p1", "dashboard_" + std::to_string(n) + ".py",
        "import flarn\nfrom flarn import html\nfrom artifacts import sales_data\n\n"
        "app = flarn.Flarn(__name__)\napp.layout = html.Div(str(sales_data.totals()))\n",
        "s1", "agent_generated");
    if (!r) std::abort();
    if (!conn->get().execute(
            "INSERT INTO project_artifact_outputs (id, artifact_version_id, status, content_type, "
            "output_snapshot, created_at) VALUES (?, ?, 'success', 'result_flarn_app', NULL, "
            "'2026-01-02 00:00:00')",
            {"out-" + std::to_string(n), r->version.id})) {
      std::abort();
    }
    return r->artifact.id;
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

void FirstSelfHostedDeployment(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) {
    state.PauseTiming();
    const std::string artifact = s.new_app();
    state.ResumeTiming();
    auto reply = test::request(s.backend->http_port(), "POST",
                               "/api/research-projects/artifacts/" + artifact + "/deployments",
                               {{"Content-Type", "application/json"}}, "{}");
    state.PauseTiming();
    const auto body = nlohmann::json::parse(reply.body, nullptr, false);
    if (reply.status != 201 || body.is_discarded() || !body["app_url"].is_string()) {
      state.SkipWithError(("the deployment failed: " + reply.body).c_str());
      break;
    }
    state.ResumeTiming();
  }
}
BENCHMARK(FirstSelfHostedDeployment)
    ->Iterations(1)
    ->Repetitions(bench::sized(10, 1))
    ->ReportAggregatesOnly(true)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
