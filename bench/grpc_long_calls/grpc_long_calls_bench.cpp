// The short gRPC methods while the long ones wait: 200 ExecutePython calls of a script that
// sleeps 5 s are kept in flight against a whole backend (its project environment made by the real
// uv, no package index needed), so that the run slots are full and most calls wait for one;
// meanwhile SetSessionPhase (answered on the server's own threads) and GetPreviewStatus (on the
// blocking pool) are called one after the other for a few seconds, and their latencies'
// percentiles are the counters. Target: p99 within 50 ms for both.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/start.hpp"
#include "grpc/call_token.hpp"
#include "grpc/grpc_client.hpp"
#include "support/port_range.hpp"
#include "support/python_env.hpp"

namespace {

using namespace kestrin;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kLongCalls = 200;
constexpr auto kMeasureFor = std::chrono::seconds(4);

class Workspace : public test::PythonEnvTest {
 public:
  Workspace() {
    prepare(Uv::Real);
    env_ = app_ / "projects" / "p1";
    make_empty_env(env_, "p1");
    config_.app_data_path = app_;
    config_.http_port = 0;
    config_.grpc_port = 0;
    config_.install_kind = api::InstallKind::Repeat;
    config_.keyring_path = root_ / "keyring.json";
    config_.sidecar_path = sidecar_;
    config_.resources_path = test::test_resources();
    config_.agent_python = false;
    config_.prune_uv_cache = false;
    config_.previews.first_port = test::own_port_range(5000);
    config_.previews.last_port = static_cast<uint16_t>(config_.previews.first_port + 19);
    auto started = api::start_kestrin(config_);
    if (!started) {
      error_ = started.error().display();
      return;
    }
    backend_ = std::move(*started);
    register_env("p1", metadata::EnvType::ResearchProject, env_, "");
    test::write_text(env_ / "scripts" / "sleep.py", "import time\ntime.sleep(5)\n");
    client_.emplace(backend_->grpc_port(), backend_->grpc_token()->value());
  }
  ~Workspace() override {
    client_.reset();
    backend_.reset();
    TearDown();
  }
  void TestBody() override {}

  api::KestrinConfig config_;
  std::unique_ptr<api::Backend> backend_;
  std::optional<kestrin::grpc::test::GrpcClient> client_;
  fs::path env_;
  std::string error_;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

void ShortCallsBesideLongOnes(benchmark::State& state) {
  Workspace w;
  if (!w.error_.empty() || !w.client_) {
    state.SkipWithError(("backend did not start: " + w.error_).c_str());
    return;
  }
  auto& client = *w.client_;
  using Stub = ::kestrin::EnvManager::Stub;
  for (auto _ : state) {
    std::atomic<int> answered{0};
    std::vector<std::thread> long_calls;
    long_calls.reserve(kLongCalls);
    for (int i = 0; i < kLongCalls; ++i) {
      long_calls.emplace_back([&] {
        ::kestrin::ExecutePythonRequest request;
        request.set_project_id("p1");
        request.set_script_path((w.env_ / "scripts" / "sleep.py").string());
        ::kestrin::ExecutePythonResponse response;
        (void)client.unary(&Stub::ExecutePython, request, response);
        ++answered;
      });
    }
    // Every call has reached the server and the slots are taken.
    std::this_thread::sleep_for(std::chrono::seconds(1));

    std::vector<double> phase_ms, status_ms;
    std::string failure;  // the first short call that failed
    const auto until = Clock::now() + kMeasureFor;
    while (Clock::now() < until) {
      ::kestrin::SetSessionPhaseRequest phase;
      phase.set_session_id("s1");
      phase.set_phase("running_code");
      ::kestrin::Empty none;
      auto t0 = Clock::now();
      const auto set = client.unary(&Stub::SetSessionPhase, phase, none);
      auto t1 = Clock::now();
      ::kestrin::GetPreviewStatusRequest preview;
      preview.set_project_id("p1");
      ::kestrin::GetPreviewStatusResponse preview_status;
      const auto got = client.unary(&Stub::GetPreviewStatus, preview, preview_status);
      auto t2 = Clock::now();
      for (const auto& [method, status] :
           {std::pair{"SetSessionPhase", &set}, std::pair{"GetPreviewStatus", &got}}) {
        if (!status->ok() && failure.empty()) {
          failure = std::string(method) + " failed: " + status->error_message();
        }
      }
      phase_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      status_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    }
    state.counters["long_calls_in_flight"] = kLongCalls - answered.load();
    state.counters["SetSessionPhase_p50_ms"] = percentile(phase_ms, 0.50);
    state.counters["SetSessionPhase_p99_ms"] = percentile(phase_ms, 0.99);
    state.counters["GetPreviewStatus_p50_ms"] = percentile(status_ms, 0.50);
    state.counters["GetPreviewStatus_p99_ms"] = percentile(status_ms, 0.99);
    state.counters["GetPreviewStatus_max_ms"] = percentile(status_ms, 1.0);
    state.counters["calls_measured"] = static_cast<double>(status_ms.size());
    // The backend's stop ends the runs and the calls still waiting for a slot; the client goes
    // once no call uses it.
    w.backend_.reset();
    for (auto& t : long_calls) t.join();
    w.client_.reset();
    if (!failure.empty()) state.SkipWithError(failure.c_str());
  }
}
BENCHMARK(ShortCallsBesideLongOnes)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
