// A session sync's database work for a user with 200 memberships (target: under 20 ms), on a
// WAL database file on disk through the global pool: the first sync, which inserts the user and
// every team, and a repeated sync, which refreshes them.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "account/team_sync.hpp"
#include "common/app_data.hpp"
#include "common/logging.hpp"
#include "db/registry.hpp"
#include "migrations/startup.hpp"

namespace {

using namespace kestrin;

db::DbPool bench_pool() {
  log::set_min_level(log::Level::Warn);
  std::string templ = (std::filesystem::temp_directory_path() / "kestrin-bench-XXXXXX").string();
  if (mkdtemp(templ.data()) == nullptr) std::abort();
  set_app_data_path(templ);
  if (auto r = db::run_global_migrations(); !r) std::abort();
  auto pools = db::init_global_pool();
  if (!pools) std::abort();
  return pools->first;
}

std::vector<account::CloudMembershipResponse> memberships(int n, const std::string& prefix) {
  std::vector<account::CloudMembershipResponse> out;
  for (int i = 0; i < n; ++i) {
    account::CloudTeamResponse t;
    t.id = prefix + "team-" + std::to_string(i);
    t.name = "Team " + std::to_string(i);
    if (i % 2 == 0) t.description = "A team of the benchmark";
    t.organization_id = "org_" + std::to_string(i % 7);
    out.push_back({std::move(t), i == 17 ? "creator" : "member"});
  }
  return out;
}

void BM_FirstSync(benchmark::State& state) {
  db::DbPool pool = bench_pool();
  const int n = static_cast<int>(state.range(0));
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string prefix = "r" + std::to_string(round++) + "-";
    auto list = memberships(n, prefix);
    state.ResumeTiming();
    auto conn = pool.get();
    if (!conn) std::abort();
    auto synced = account::sync_user_teams(conn->get(), prefix + "user", list, std::nullopt);
    if (!synced || *synced != static_cast<size_t>(n)) std::abort();
  }
}
BENCHMARK(BM_FirstSync)->Arg(200)->Unit(benchmark::kMillisecond);

void BM_RepeatedSync(benchmark::State& state) {
  db::DbPool pool = bench_pool();
  const int n = static_cast<int>(state.range(0));
  auto list = memberships(n, "");
  for (auto _ : state) {
    auto conn = pool.get();
    if (!conn) std::abort();
    auto synced = account::sync_user_teams(conn->get(), "user", list, std::string("org_3"));
    if (!synced || *synced != static_cast<size_t>(n)) std::abort();
  }
}
BENCHMARK(BM_RepeatedSync)->Arg(200)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
