// HealthCheck through the real server over one channel, with the call-token check on: calls per
// second from one and eight blocking callers, and from eight calls kept in flight by asynchronous
// clients (one or two threads driving them), with each run's latency percentiles printed at the
// end. Also the cost of the token check alone.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "grpc/server.hpp"
#include "kestrin/env_manager.grpc.pb.h"

namespace {

using kestrin::grpc::GrpcServer;

constexpr int kCallers = 8;

struct Shared {
  std::filesystem::path dir;
  std::unique_ptr<GrpcServer> server;
  std::shared_ptr<::grpc::Channel> channel;
  std::mutex mutex;
  // The call latencies of each benchmark's last run, by its label.
  std::map<std::string, std::vector<double>> latencies_us;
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

double micros_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
      .count();
}

// Called by every thread of a run: before the loop's start barrier with no samples, so that only
// the last run's remain; after the loop with the thread's own.
void record(benchmark::State& state, const std::string& label, std::vector<double>* samples) {
  Shared& s = shared();
  std::lock_guard lock(s.mutex);
  auto& all = s.latencies_us[fmt::format("{}, {} thread(s)", label, state.threads())];
  if (samples == nullptr) {
    if (state.thread_index() == 0) all.clear();
    return;
  }
  all.insert(all.end(), samples->begin(), samples->end());
  state.counters["calls_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_HealthCheckOneChannel(benchmark::State& state) {
  Shared& s = shared();
  auto stub = ::kestrin::EnvManager::NewStub(s.channel);
  const std::string bearer = "Bearer " + s.server->token().value();
  record(state, "blocking callers", nullptr);
  std::vector<double> mine;
  for (auto _ : state) {
    ::grpc::ClientContext context;
    context.AddMetadata("authorization", bearer);
    ::kestrin::HealthCheckResponse response;
    auto start = std::chrono::steady_clock::now();
    auto status = stub->HealthCheck(&context, ::kestrin::Empty(), &response);
    mine.push_back(micros_since(start));
    if (!status.ok()) state.SkipWithError(status.error_message().c_str());
  }
  record(state, "blocking callers", &mine);
}
BENCHMARK(BM_HealthCheckOneChannel)->Threads(1)->Threads(kCallers)->UseRealTime()->MinTime(3.0);

// The eight callers as calls kept in flight by asynchronous clients on the same channel: each
// benchmark thread drives its share of them from a completion queue of its own, so that the
// client's threads do not outnumber the calls.
void BM_HealthCheckOneChannelAsync(benchmark::State& state) {
  Shared& s = shared();
  auto stub = ::kestrin::EnvManager::NewStub(s.channel);
  const std::string bearer = "Bearer " + s.server->token().value();
  record(state, "8 calls in flight", nullptr);
  struct Slot {
    std::unique_ptr<::grpc::ClientContext> context;
    ::kestrin::HealthCheckResponse response;
    ::grpc::Status status;
    std::unique_ptr<::grpc::ClientAsyncResponseReader<::kestrin::HealthCheckResponse>> call;
    std::chrono::steady_clock::time_point start;
  };
  ::grpc::CompletionQueue cq;
  std::vector<Slot> slots(kCallers / state.threads());
  const ::kestrin::Empty request;
  auto launch = [&](Slot& slot) {
    slot.context = std::make_unique<::grpc::ClientContext>();
    slot.context->AddMetadata("authorization", bearer);
    slot.start = std::chrono::steady_clock::now();
    slot.call = stub->AsyncHealthCheck(slot.context.get(), request, &cq);
    slot.call->Finish(&slot.response, &slot.status, &slot);
  };
  for (auto& slot : slots) launch(slot);
  std::vector<double> mine;
  void* tag = nullptr;
  bool ok = false;
  for (auto _ : state) {
    if (!cq.Next(&tag, &ok)) break;
    auto& slot = *static_cast<Slot*>(tag);
    mine.push_back(micros_since(slot.start));
    if (!ok || !slot.status.ok()) state.SkipWithError(slot.status.error_message().c_str());
    launch(slot);
  }
  // The calls still in flight end before their slots go.
  for (size_t i = 0; i < slots.size(); ++i) cq.Next(&tag, &ok);
  cq.Shutdown();
  while (cq.Next(&tag, &ok)) {
  }
  record(state, "8 calls in flight", &mine);
}
BENCHMARK(BM_HealthCheckOneChannelAsync)->Threads(1)->Threads(2)->UseRealTime()->MinTime(3.0);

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
  for (auto& [label, v] : shared().latencies_us) {
    if (v.empty()) continue;
    std::sort(v.begin(), v.end());
    fmt::print("HealthCheck latency, {}, over {} calls: p50 {:.0f} us, p99 {:.0f} us\n", label,
               v.size(), v[v.size() / 2], v[v.size() * 99 / 100]);
  }
  std::filesystem::remove_all(shared().dir);
  return 0;
}
