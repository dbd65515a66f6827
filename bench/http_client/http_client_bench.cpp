// The outbound client on many small calls as the LLM gateway gets them: a short JSON request
// and a streamed answer of a few events, against a loopback server, one after another from one
// thread and from several threads through one client (where connection reuse and the sharing
// between requests matter most).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>

#include "common/logging.hpp"
#include "fakes/fake_http_server.hpp"
#include "http_client/http_client.hpp"

namespace {

using kestrin::http_client::HttpClient;

struct Gateway {
  kestrin::fakes::FakeHttpServer server;
  HttpClient client;
  std::string url;
  Gateway() {
    kestrin::fakes::FakeReply reply;
    reply.content_type = "text/event-stream";
    reply.chunked = true;
    const std::string event =
        R"(data: {"choices":[{"index":0,"delta":{"content":"Some reply text "}}]})"
        "\n\n";
    reply.pieces.assign(4, event);
    reply.pieces.emplace_back("data: [DONE]\n\n");
    server.set_default_reply(std::move(reply));
    url = server.base_url() + "/v1/chat/completions";
  }
};

Gateway& gateway() {
  static Gateway* g = [] {
    kestrin::log::set_stderr_enabled(false);
    return new Gateway;
  }();
  return *g;
}

void call(benchmark::State& state) {
  Gateway& g = gateway();
  const std::string body =
      R"({"model":"m","stream":true,"messages":[{"role":"user","content":"Name this."}]})";
  size_t bytes = 0;
  for (auto _ : state) {
    uint16_t status = 0;
    auto r = g.client.post(
        g.url, {{"Content-Type", "application/json"}, {"Authorization", "Bearer tok"}}, body, {},
        [&](const kestrin::http_client::HttpResponseHead& head) { status = head.status; },
        [&](std::string_view piece) {
          bytes += piece.size();
          return true;
        });
    if (!r) {
      state.SkipWithError(r.error().display().c_str());
      break;
    }
    if (status != 200) {
      state.SkipWithError(("the server answered " + std::to_string(status)).c_str());
      break;
    }
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations());
  // Connections the server has accepted so far: reuse keeps it near the number of threads.
  if (state.thread_index() == 0) {
    size_t most = 0;
    for (const auto& r : g.server.requests()) most = std::max(most, r.connection);
    state.counters["connections"] = static_cast<double>(most);
  }
}

void BM_SmallCalls(benchmark::State& state) { call(state); }
BENCHMARK(BM_SmallCalls)->UseRealTime()->Threads(1)->Threads(4)->Threads(8);

}  // namespace

BENCHMARK_MAIN();
