// A preview that writes 200 MB to its standard output without a line end, read into its preview
// log as the backend reads it. The counter rss_growth_mb is the most the backend's resident
// memory grew over its value before the start while the output was read (sampled every 5 ms);
// target: under 20 MB. The time is until the whole output was read and the process had ended.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "bench_size.hpp"
#include "platform/process.hpp"
#include "previews/preview_process/preview_process.hpp"

namespace {

using namespace kestrin;
namespace fs = std::filesystem;
namespace pp = previews::preview_process;

// The resident memory of this process in KiB, from /proc.
long resident_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

constexpr std::string_view kChattyScript =
    "import sys\n"
    "chunk = b'x' * (1 << 20)\n"
    "for _ in range(200):\n"
    "    sys.stdout.buffer.write(chunk)\n"
    "sys.stdout.buffer.flush()\n";

void ChattyAppWithoutLineEnds(benchmark::State& state) {
  char tmpl[] = "/tmp/kestrin-preview-output-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const fs::path dir = tmpl;
  auto children = std::make_shared<platform::ChildRegistry>();
  pp::PreviewSettings settings;
  settings.stop_grace = std::chrono::seconds(30);
  pp::PreviewProcesses processes(children, settings);
  platform::ProcessSpec spec;
  spec.argv = {fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3", "-c",
               std::string(kChattyScript)};
  long growth_kib = 0;
  for (auto _ : state) {
    const long before = resident_kib();
    std::atomic<bool> done{false};
    std::atomic<long> peak{before};
    std::jthread sampler([&] {
      while (!done) {
        peak = std::max(peak.load(), resident_kib());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    auto pid = processes.launch("chatty", spec, pp::PortLease(), dir / "preview.log");
    if (!pid) {
      state.SkipWithError(pid.error().c_str());
      break;
    }
    // Once it has ended, the look that finds it so takes the rest of its output and ends the
    // readers.
    while (processes.own_preview("chatty")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    done = true;
    sampler.join();
    growth_kib = std::max(growth_kib, peak.load() - before);
  }
  state.counters["rss_growth_mb"] = static_cast<double>(growth_kib) / 1024.0;
  children->shutdown(std::chrono::milliseconds(0));
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(ChattyAppWithoutLineEnds)
    ->Iterations(1)
    ->Repetitions(bench::sized(3, 1))
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
