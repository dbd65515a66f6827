// HealthCheck through the real server over one channel, with the call-token check on, from 8
// concurrent callers: calls per second, and the latency percentiles printed at the end. Also
// the cost of the token check alone.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <vector>

#include "grpc/server.hpp"
#include "kestrin/env_manager.grpc.pb.h"

namespace {

using kestrin::grpc::GrpcServer;

struct Shared {
  std::filesystem::path dir;
  std::unique_ptr<GrpcServer> server;
  std::shared_ptr<::grpc::Channel> channel;
  std::mutex mutex;
  std::vector<double> latencies_us;
};

Shared& shared() {
  static Shared* s = [] {
    auto* s = new Shared;
    s->dir =
        std::filesystem::temp_directory_path() / fmt::format("kestrin-grpc-bench-{}", getpid());
    std::filesystem::create_directories(s->dir);
    s->server = std::move(*GrpcServer::start({.port = 0, .app_data = s->dir}));
    s->channel = ::grpc::CreateChannel(fmt::format("127.0.0.1:{}", s->server->port()),
                                       ::grpc::InsecureChannelCredentials());
    return s;
  }();
  return *s;
}

void BM_HealthCheckOneChannel(benchmark::State& state) {
  Shared& s = shared();
  auto stub = ::kestrin::EnvManager::NewStub(s.channel);
  const std::string bearer = "Bearer " + s.server->token().value();
  // Before the loop's start barrier, so only the last run's samples remain at the end.
  if (state.thread_index() == 0) s.latencies_us.clear();
  std::vector<double> mine;
  for (auto _ : state) {
    ::grpc::ClientContext context;
    context.AddMetadata("authorization", bearer);
    ::kestrin::HealthCheckResponse response;
    auto start = std::chrono::steady_clock::now();
    auto status = stub->HealthCheck(&context, ::kestrin::Empty(), &response);
    mine.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
    if (!status.ok()) state.SkipWithError(status.error_message().c_str());
  }
  {
    std::lock_guard lock(s.mutex);
    s.latencies_us.insert(s.latencies_us.end(), mine.begin(), mine.end());
  }
  state.counters["calls_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HealthCheckOneChannel)->Threads(1)->Threads(8)->UseRealTime()->MinTime(3.0);

void BM_CallTokenCheck(benchmark::State& state) {
  auto token = kestrin::grpc::CallToken::generate();
  const std::string header = "Bearer " + token.value();
  for (auto _ : state) {
    benchmark::DoNotOptimize(token.accepts(header));
  }
}
BENCHMARK(BM_CallTokenCheck);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  auto v = shared().latencies_us;
  if (!v.empty()) {
    std::sort(v.begin(), v.end());
    fmt::print("HealthCheck latency over {} calls of the last run: p50 {:.0f} us, p99 {:.0f} us\n",
               v.size(), v[v.size() / 2], v[v.size() * 99 / 100]);
  }
  std::filesystem::remove_all(shared().dir);
  return 0;
}
