// Reply parsing and the live thinking stream on large replies.
#include <benchmark/benchmark.h>

#include <string>

#include "agent/actions/parsing/parsing.hpp"
#include "agent/actions/thinking/stream.hpp"
#include "common/logging.hpp"

namespace {

using namespace kestrin::agent::actions;

std::string code_lines(std::size_t bytes) {
  std::string s;
  int i = 0;
  while (s.size() < bytes)
    s += "df_" + std::to_string(i++) + " = df.groupby('région').sum()  # ✓\n";
  return s;
}

// A mixed reply of about `bytes`: thinking, text, code blocks, a question, edits and a done block.
std::string mixed_reply(std::size_t bytes) {
  std::string r = "<thinking>" + code_lines(8 * 1024) + "</thinking>\nLet me start.\n";
  int n = 0;
  while (r.size() < bytes) {
    r += "```xml\n<execute_python><title>Step " + std::to_string(n) +
         "</title><filename>data/step" + std::to_string(n) + ".py</filename><code>\n" +
         code_lines(12 * 1024) + "</code></execute_python>\n```\nSome notes about it.\n";
    r += "<edit_file path=\"data/a.py\" title=\"Fix\"><old_string>a</old_string>"
         "<new_string>b</new_string></edit_file>\n";
    r += "<ask_user><context>c</context><question id=\"q\" type=\"radio\"><text>t</text>"
         "<option value=\"a\">A</option></question></ask_user>\n";
    ++n;
  }
  r += "<done><context>ok</context><follow_up_questions>- a\n- b</follow_up_questions></done>";
  return r;
}

void BM_ParseMixedReply(benchmark::State& state) {
  kestrin::log::set_min_level(kestrin::log::Level::Error);
  std::string reply = mixed_reply(static_cast<std::size_t>(state.range(0)) * 1024);
  for (auto _ : state) benchmark::DoNotOptimize(parsing::parse_blocks(reply));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply.size()));
}
BENCHMARK(BM_ParseMixedReply)->Arg(256)->Arg(2560)->Unit(benchmark::kMillisecond);

void BM_ParseOneHugeBlock(benchmark::State& state) {
  kestrin::log::set_min_level(kestrin::log::Level::Error);
  std::string reply = "<execute_python><title>Big</title><code>\n" +
                      code_lines(static_cast<std::size_t>(state.range(0)) * 1024) +
                      "</code></execute_python>";
  for (auto _ : state) benchmark::DoNotOptimize(parsing::parse_blocks(reply));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply.size()));
}
BENCHMARK(BM_ParseOneHugeBlock)->Arg(256)->Unit(benchmark::kMillisecond);

void BM_ParsePlainText(benchmark::State& state) {
  std::string reply = code_lines(static_cast<std::size_t>(state.range(0)) * 1024);
  for (auto _ : state) benchmark::DoNotOptimize(parsing::parse_blocks(reply));
}
BENCHMARK(BM_ParsePlainText)->Arg(256)->Unit(benchmark::kMillisecond);

std::string thinking_reply(std::size_t bytes) {
  return "<thinking>" + code_lines(bytes - 40) + "</thinking>\n<done/>";
}

// One fragment per byte, every fragment applied (the worst case: nothing coalesces).
void BM_ThinkingAccumulatorOneByteFragments(benchmark::State& state) {
  std::string reply = thinking_reply(static_cast<std::size_t>(state.range(0)) * 1024);
  for (auto _ : state) {
    thinking::ThinkingAccumulator acc;
    std::size_t sends = 0;
    for (char c : reply) {
      if (acc.apply_message(thinking::Chunk{std::string(1, c)})) ++sends;
    }
    benchmark::DoNotOptimize(sends);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply.size()));
}
BENCHMARK(BM_ThinkingAccumulatorOneByteFragments)
    ->Arg(200)
    ->Arg(2000)
    ->Unit(benchmark::kMillisecond);

// The whole task: every fragment queued through the channel, broadcasts to a no-op sink.
void BM_ThinkingStreamTaskOneByteFragments(benchmark::State& state) {
  kestrin::log::set_min_level(kestrin::log::Level::Error);
  std::string reply = thinking_reply(static_cast<std::size_t>(state.range(0)) * 1024);
  for (auto _ : state) {
    auto [tx, rx] = thinking::thinking_channel();
    tx.send(thinking::Reset{});
    for (char c : reply) tx.send(thinking::Chunk{std::string(1, c)});
    tx.reset();
    std::size_t sends = 0;
    thinking::run_thinking_stream("bench", std::move(rx),
                                  [&](std::string_view, std::string_view, bool) { ++sends; });
    benchmark::DoNotOptimize(sends);
  }
}
BENCHMARK(BM_ThinkingStreamTaskOneByteFragments)
    ->Arg(200)
    ->Arg(2000)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
