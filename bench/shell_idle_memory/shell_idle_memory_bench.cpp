// The resident memory of vexora-studio --headless at idle: the program is started on a temporary
// data folder, its start-up runs to "Backend ready", and after an idle wait (10 s unless
// --idle-seconds=N says otherwise) the benchmark reads the resident set of the program and of the
// processes of its own below it (a helper it forked, a backend of its own). Target: under 45 MiB
// for these together. The work the backend still does in the background then (uv and Python
// setting up an environment) is reported apart. The first start is a fresh one (it unpacks
// the Python runtime and runs the system checks); the second starts again on the same folder.
// --program=PATH measures another build of the program than the one beside the benchmark.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/process_info.hpp"
#include "platform/process_tree.hpp"
#include "shell_desktop/headless_child.hpp"
#include "shell_startup/shell_start.hpp"

namespace {

using vexora_studio::test::HeadlessChild;
using vexora_studio::test::ShellStartFolders;

constexpr auto kIdleStartLimit = std::chrono::seconds(300);
constexpr double kMiB = 1024.0 * 1024.0;

std::chrono::milliseconds idle_wait = std::chrono::seconds(10);
std::string measured_program;  // empty: the built vexora-studio

struct TreeMemory {
  uint64_t program = 0;
  uint64_t own = 0;     // descendants that run the program or the backend
  uint64_t others = 0;  // every other descendant
  size_t own_count = 0, other_count = 0;
};

// The file a process runs, from the system's process table (a benchmark of this platform).
std::filesystem::path program_of(uint32_t pid) {
  std::error_code ec;
  return std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
}

TreeMemory tree_memory(uint32_t root) {
  TreeMemory m;
  m.program = kestrin::platform::resident_memory_bytes(root).value_or(0);
  const auto root_program = program_of(root);
  auto all = kestrin::platform::snapshot_processes();
  if (!all) return m;
  std::vector<uint32_t> todo{root};
  while (!todo.empty()) {
    const uint32_t parent = todo.back();
    todo.pop_back();
    for (const auto& p : *all) {
      if (p.parent != parent) continue;
      const uint64_t rss = kestrin::platform::resident_memory_bytes(p.pid).value_or(0);
      const auto program = program_of(p.pid);
      if ((!program.empty() && program == root_program) || program.filename() == "kestrind") {
        m.own += rss;
        ++m.own_count;
      } else {
        m.others += rss;
        ++m.other_count;
      }
      todo.push_back(p.pid);
    }
  }
  return m;
}

// Starts the program on `folders`, waits for Backend ready and the idle time, and measures.
std::optional<TreeMemory> idle_start(const ShellStartFolders& folders, std::string& error) {
  std::vector<std::string> args = {"--headless"};
  for (auto& a : ShellStartFolders::args(folders.sidecar())) args.push_back(std::move(a));
  HeadlessChild child(args, folders.env(), folders.stderr_log().string(), measured_program);
  if (!child.started()) {
    error = "vexora-studio could not be started";
    return std::nullopt;
  }
  child.skip_startup_events = false;
  // The closed loopback addresses fail the network check, which holds the start until the user
  // acknowledges it.
  child.send_line(R"({"id":1,"command":"acknowledge_preflight_failures","args":{}})");
  const auto deadline = std::chrono::steady_clock::now() + kIdleStartLimit;
  bool ready = false;
  while (!ready && std::chrono::steady_clock::now() < deadline) {
    const auto line = child.json_line(std::chrono::seconds(5));
    ready = line.is_object() && line.value("event", "") == "backend:step-complete" &&
            line.value("payload", nlohmann::json()) == "Backend ready";
    if (child.wait_exit(std::chrono::milliseconds(0))) break;
  }
  if (!ready) {
    error =
        "no Backend ready: " + ShellStartFolders::read_file(folders.stderr_log()).substr(0, 4000);
    return std::nullopt;
  }
  // Its output is drained meanwhile, so that nothing it writes blocks it.
  const auto idle_end = std::chrono::steady_clock::now() + idle_wait;
  while (std::chrono::steady_clock::now() < idle_end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        idle_end - std::chrono::steady_clock::now());
    child.line(std::max(left, std::chrono::milliseconds(1)));
  }
  TreeMemory m = tree_memory(static_cast<uint32_t>(child.pid()));
  child.close_input();
  child.wait_exit(std::chrono::seconds(60));
  return m;
}

void report(benchmark::State& state, const TreeMemory& m) {
  state.counters["total_MiB"] = static_cast<double>(m.program + m.own) / kMiB;
  state.counters["program_MiB"] = static_cast<double>(m.program) / kMiB;
  state.counters["own_children"] = static_cast<double>(m.own_count);
  state.counters["own_children_MiB"] = static_cast<double>(m.own) / kMiB;
  state.counters["other_descendants"] = static_cast<double>(m.other_count);
  state.counters["other_descendants_MiB"] = static_cast<double>(m.others) / kMiB;
}

const ShellStartFolders& folders() {
  static ShellStartFolders f;
  return f;
}

void IdleMemory(benchmark::State& state) {
  for (auto _ : state) {
    std::string error;
    auto m = idle_start(folders(), error);
    if (!m) {
      state.SkipWithError(error.c_str());
      break;
    }
    report(state, *m);
  }
}
// Arg 0: the fresh start; arg 1: the start after it on the same folder.
BENCHMARK(IdleMemory)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    constexpr std::string_view kIdleFlag = "--idle-seconds=";
    constexpr std::string_view kProgramFlag = "--program=";
    std::string_view a = argv[i];
    if (i > 0 && a.starts_with(kProgramFlag)) {
      measured_program = std::string(a.substr(kProgramFlag.size()));
    } else if (i > 0 && a.starts_with(kIdleFlag)) {
      idle_wait = std::chrono::milliseconds(
          static_cast<int64_t>(std::atof(std::string(a.substr(kIdleFlag.size())).c_str()) * 1000));
    } else {
      rest.push_back(argv[i]);
    }
  }
  int rest_count = static_cast<int>(rest.size());
  benchmark::Initialize(&rest_count, rest.data());
  if (benchmark::ReportUnrecognizedArguments(rest_count, rest.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
