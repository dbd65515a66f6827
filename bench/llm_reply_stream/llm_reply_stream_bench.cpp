// Throughput of the gateway reply reader: a realistic event stream fed whole, in 4 KiB pieces
// and one byte at a time (which must stay linear), and one long event that arrives byte by byte.
#include <benchmark/benchmark.h>

#include <string>

#include "common/logging.hpp"
#include "llm/providers/reply_stream.hpp"

namespace {

using kestrin::llm::providers::wexen::ReplyReader;

std::string stream_of(size_t events) {
  std::string body;
  for (size_t i = 0; i < events; ++i) {
    body += R"(data: {"id":"chatcmpl-1","object":"chat.completion.chunk","created":1765000000,)"
            R"("model":"claude-sonnet-5-5","choices":[{"index":0,"delta":{"content":"Some )"
            R"(reply text with \u00e9 and numbers 12345 "},"finish_reason":null}]})"
            "\n\n";
  }
  body += "data: [DONE]\n\n";
  return body;
}

void feed(benchmark::State& state, const std::string& body, size_t piece) {
  for (auto _ : state) {
    ReplyReader reader(nullptr);
    for (size_t i = 0; i < body.size(); i += piece) {
      if (reader.push(std::string_view(body).substr(i, piece))) break;
    }
    auto r = reader.finish();
    if (!r) {
      state.SkipWithError("the reply was not read");
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

void BM_ReplyStreamWhole(benchmark::State& state) {
  feed(state, stream_of(static_cast<size_t>(state.range(0))), SIZE_MAX);
}
void BM_ReplyStream4K(benchmark::State& state) {
  feed(state, stream_of(static_cast<size_t>(state.range(0))), 4096);
}
void BM_ReplyStreamOneByte(benchmark::State& state) {
  feed(state, stream_of(static_cast<size_t>(state.range(0))), 1);
  state.SetComplexityN(state.range(0));
}
// One event whose data line grows: byte-by-byte arrival must not rescan what is buffered.
void BM_LongEventOneByte(benchmark::State& state) {
  std::string text(static_cast<size_t>(state.range(0)), 'x');
  std::string body = R"(data: {"choices":[{"delta":{"content":")" + text + "\"}}]}\n\n";
  feed(state, body, 1);
  state.SetComplexityN(state.range(0));
}

BENCHMARK(BM_ReplyStreamWhole)->Arg(10000);
BENCHMARK(BM_ReplyStream4K)->Arg(10000);
BENCHMARK(BM_ReplyStreamOneByte)->RangeMultiplier(4)->Range(256, 16384)->Complexity();
BENCHMARK(BM_LongEventOneByte)->RangeMultiplier(4)->Range(1 << 12, 1 << 20)->Complexity();

}  // namespace

int main(int argc, char** argv) {
  kestrin::log::set_stderr_enabled(false);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
