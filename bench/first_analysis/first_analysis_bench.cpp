// From `bash scripts/run.sh --headless` on a warm build to the first pandas result of a new
// session: the script's own steps (packages, uv, configure and build), the program's start-up on
// an empty data folder without a session bus (so inside the keyring script's private bus), the
// shared session environment's creation, a sign-in, the AI provider's address, a session on a
// small CSV and the agent's first pandas step, with a stand-in AI provider. Target: under 20 s
// with a warm uv cache.
//
// uv's cache is the benchmark's own (a new temporary folder, or --uv-cache=PATH), linked into
// each run's data folder: the program prunes its cache at start, which must never
// touch a cache other runs share. The first run fills an empty cache and is reported apart
// (Arg 0); the runs after it start from the warm cache. Each run's data folder stays until the
// benchmark ends: once the environments of an earlier run are gone, uv's prune at the next start
// removes archives that the install of the find-links wheels still reads.
//
// scripts/run.sh configures build/ as it does for a user (without the tests and benchmarks);
// the benchmark hands it the build's own warning setting, so that nothing is rebuilt, and
// configures the tests and benchmarks back as it found them when it ends.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fakes/fake_gateway.hpp"
#include "shell_desktop/headless_child.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vexora_studio::test::HeadlessChild;
using Clock = std::chrono::steady_clock;

constexpr auto kFirstAnalysisLimit = std::chrono::seconds(600);

fs::path uv_cache_dir;
std::vector<std::unique_ptr<kestrin::test::TempDir>> run_folders;

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A BOOL option of build/CMakeCache.txt ("ON"/"OFF"), none when it is not there.
std::optional<std::string> cached_option(std::string_view name) {
  std::stringstream cache(read_text(fs::path(KESTRIN_BUILD_DIR) / "CMakeCache.txt"));
  const std::string prefix = std::string(name) + ":BOOL=";
  for (std::string line; std::getline(cache, line);) {
    if (line.starts_with(prefix)) return line.substr(prefix.size());
  }
  return std::nullopt;
}

kestrin::fakes::GatewayReply gateway_text(std::string_view text) {
  namespace sse = kestrin::fakes::sse;
  return kestrin::fakes::GatewayReply::stream(
      {sse::text(text), sse::finish("stop"), std::string(sse::kDone)});
}

// The AI provider: the session's name by its prompt source; the agent's first call a pandas step
// on the upload, every later one the end of the analysis.
class FirstAnalysisGateway {
 public:
  FirstAnalysisGateway()
      : server_([this](const kestrin::fakes::RecordedRequest& r)
                    -> std::optional<kestrin::fakes::FakeReply> {
          auto body = json::parse(r.body, nullptr, false);
          std::string source;
          if (body.is_object() && body.contains("additional_properties")) {
            source = body["additional_properties"].value("studio_prompt_source", "");
          }
          if (source == "generate_session_name") return gateway_text("Sales by city");
          if (source == "agent_notes") return gateway_text("Oslo sells most.");
          std::lock_guard lock(mu_);
          if (agent_calls_++ == 0) {
            return gateway_text(
                "<execute_python><title>Sales totals</title><filename>data/sales_totals.py"
                "</filename><code>\nimport pandas as pd\ndef display():\n    df = "
                "pd.read_csv('uploads/sales.csv')\n    return df.groupby('city', "
                "as_index=False)['sales'].sum()\n</code></execute_python>");
          }
          return gateway_text(
              "<done>\n<follow_up_prompt>Next?</follow_up_prompt>\n<follow_up_questions>\n- One\n"
              "- Two\n- Three\n</follow_up_questions>\n</done>");
        }) {}

  std::string base_url() const { return server_.base_url(); }

 private:
  std::mutex mu_;
  int agent_calls_ = 0;
  kestrin::fakes::FakeHttpServer server_;
};

struct Marks {
  double program_started = 0;  // the program's first line on standard output
  double backend_ready = 0;
  double session_created = 0;
  double first_result = 0;
  // From the program's log: the shared environment's creation, and uv's own figures of its sync.
  double env_creation = 0;
  double uv_resolve = 0, uv_prepare = 0, uv_install = 0, uv_bytecode = 0;
};

// Seconds of the day of a log line ("2026-12-16 15:14:58.105 [INFO] ..."); none for another line.
std::optional<double> log_time(std::string_view line) {
  if (line.size() < 23 || line[4] != '-' || line[13] != ':') return std::nullopt;
  const std::string t(line.substr(11, 12));
  return std::stoi(t.substr(0, 2)) * 3600.0 + std::stoi(t.substr(3, 2)) * 60.0 +
         std::stod(t.substr(6));
}

// uv's "<what> N packages in 4.87s" (or "in 449ms"): the seconds; none when the line is not it.
std::optional<double> uv_figure(std::string_view line, std::string_view what) {
  const auto at = line.find(what);
  if (at == std::string_view::npos) return std::nullopt;
  const auto in = line.find(" in ", at);
  if (in == std::string_view::npos) return std::nullopt;
  const std::string rest(line.substr(in + 4));
  size_t used = 0;
  double value = 0;
  try {
    value = std::stod(rest, &used);
  } catch (...) {
    return std::nullopt;
  }
  return rest.substr(used).starts_with("ms") ? value / 1000.0 : value;
}

void read_program_log(const fs::path& logs, Marks& m) {
  std::error_code ec;
  for (const auto& f : fs::directory_iterator(logs, ec)) {
    std::stringstream text(read_text(f.path()));
    std::optional<double> creating;
    for (std::string line; std::getline(text, line);) {
      if (line.find("Creating shared session venv") != std::string::npos) creating = log_time(line);
      if (creating &&
          line.find("Shared session venv 'agentic-session-shared' created") != std::string::npos) {
        if (auto done = log_time(line)) m.env_creation = *done - *creating;
      }
      if (auto v = uv_figure(line, "Resolved ")) m.uv_resolve = *v;
      if (auto v = uv_figure(line, "Prepared ")) m.uv_prepare = *v;
      if (auto v = uv_figure(line, "Installed ")) m.uv_install = *v;
      if (auto v = uv_figure(line, "Bytecode compiled ")) m.uv_bytecode = *v;
    }
  }
}

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Reads the program's lines until `done` says so or the limit passes; false on the limit or an
// ended output.
template <typename Done>
bool read_lines(HeadlessChild& child, Clock::time_point deadline, Done done) {
  while (Clock::now() < deadline) {
    auto line = child.line(std::chrono::milliseconds(200));
    if (!line) {
      if (child.wait_exit(std::chrono::milliseconds(0))) return false;
      continue;
    }
    if (done(*line)) return true;
  }
  return false;
}

// One run on a fresh data folder; the error says what went wrong.
std::optional<Marks> first_analysis(std::string& error) {
  run_folders.push_back(std::make_unique<kestrin::test::TempDir>("first-analysis"));
  const kestrin::test::TempDir& dir = *run_folders.back();
  const fs::path data = dir.path() / "data";
  const fs::path app_data = data / "com.vexora.studio";
  fs::create_directories(app_data);
  fs::create_directories(uv_cache_dir);
  fs::create_directory_symlink(fs::absolute(uv_cache_dir), app_data / "uv-cache");
  fs::create_directories(dir.path() / "home");
  fs::create_directories(dir.path() / "runtime");
  fs::permissions(dir.path() / "runtime", fs::perms::owner_all);

  FirstAnalysisGateway gateway;
  std::vector<std::string> env = {
      "XDG_DATA_HOME=" + data.string(),
      "XDG_RUNTIME_DIR=" + (dir.path() / "runtime").string(),
      "HOME=" + (dir.path() / "home").string(),
      // No session bus: the keyring script starts one of its own.
      "DBUS_SESSION_BUS_ADDRESS=",
      // The system checks' addresses: a closed port, their failures acknowledged below.
      "PREFLIGHT_INDEX_URL=http://127.0.0.1:9",
      "PREFLIGHT_FILES_URL=http://127.0.0.1:9",
      "KESTRIN_WERROR=" + cached_option("KESTRIN_WERROR").value_or("OFF"),
  };
  if (const char* jobs = std::getenv("JOBS")) env.push_back(std::string("JOBS=") + jobs);
  const fs::path log = dir.path() / "run.log";

  const auto t0 = Clock::now();
  const auto deadline = t0 + kFirstAnalysisLimit;
  HeadlessChild child({std::string(KESTRIN_SOURCE_DIR) + "/scripts/run.sh", "--headless"}, env,
                      log.string(), "/bin/bash");
  if (!child.started()) {
    error = "bash scripts/run.sh could not be started";
    return std::nullopt;
  }
  child.skip_startup_events = false;
  child.send_line(R"({"id":1,"command":"acknowledge_preflight_failures","args":{}})");
  Marks m;
  auto fail = [&](std::string_view what) {
    error = fmt::format("{}; the run's standard error:\n{}", what, read_text(log).substr(0, 6000));
    child.close_input();
    child.wait_exit(std::chrono::seconds(60));
    return std::nullopt;
  };

  const bool ready = read_lines(child, deadline, [&](const std::string& line) {
    if (m.program_started == 0) m.program_started = seconds_since(t0);
    auto doc = kestrin::json::parse_strict(line);
    return doc && doc->is_object() && doc->value("event", "") == "backend:step-complete" &&
           doc->value("payload", json()) == "Backend ready";
  });
  if (!ready) return fail("no Backend ready");
  m.backend_ready = seconds_since(t0);

  child.send_line(R"({"id":2,"command":"get_kestrin_http_port","args":{}})");
  int port = 0;
  read_lines(child, deadline, [&](const std::string& line) {
    auto doc = kestrin::json::parse_strict(line);
    if (doc && doc->is_object() && doc->value("id", -1) == 2 && (*doc)["result"].is_number()) {
      port = (*doc)["result"].get<int>();
    }
    return port != 0;
  });
  if (port == 0) return fail("no HTTP port");
  // The program's output is drained meanwhile, so that nothing it writes blocks it.
  std::jthread drain([&child](std::stop_token st) {
    while (!st.stop_requested()) child.line(std::chrono::milliseconds(200));
  });
  const auto http = static_cast<uint16_t>(port);
  const kestrin::test::HeaderList as_json = {{"Content-Type", "application/json"}};

  auto signed_in = kestrin::test::request(http, "POST", "/auth/access-token", as_json,
                                          R"({"token":"first-analysis-token"})");
  if (signed_in.status != 200) return fail("sign-in answered " + signed_in.body);
  auto provider =
      kestrin::test::request(http, "POST", "/api/ai-provider/save", as_json,
                             json{{"custom_ai_provider_url", gateway.base_url()}}.dump());
  if (provider.status != 200) return fail("the provider's save answered " + provider.body);

  const std::string boundary = "first-analysis-boundary";
  const std::string form = fmt::format(
      "--{0}\r\nContent-Disposition: form-data; name=\"prompt\"\r\n\r\nTotal the sales "
      "by city\r\n--{0}\r\nContent-Disposition: form-data; name=\"files\"; "
      "filename=\"sales.csv\"\r\nContent-Type: text/csv\r\n\r\ncity,sales\nOslo,4\n"
      "Rome,2\nOslo,5\nBern,1\n\r\n--{0}--\r\n",
      boundary);
  auto created =
      kestrin::test::request(http, "POST", "/api/research-sessions",
                             {{"Content-Type", "multipart/form-data; boundary=" + boundary}}, form);
  if (created.status != 201) return fail("the session's start answered " + created.body);
  m.session_created = seconds_since(t0);
  const std::string session = json::parse(created.body).value("id", "");

  bool result = false;
  while (!result && Clock::now() < deadline) {
    auto steps =
        kestrin::test::request(http, "GET", "/api/research-sessions/" + session + "/steps");
    if (steps.status != 200) return fail("the session's steps answered " + steps.body);
    auto list = json::parse(steps.body, nullptr, false);
    for (const auto& s : list.is_array() ? list : json::array()) {
      const json& c = s["content"];
      if (c.value("content_type", "") == "result_execute_python") {
        if (c.value("status", "") != "success") return fail("the step failed: " + c.dump());
        result = true;
      }
      if (c.value("content_type", "") == "system" && c.value("event", "") == "error") {
        return fail("the session failed: " + c.dump());
      }
    }
    if (!result) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!result) return fail("no pandas result");
  m.first_result = seconds_since(t0);
  drain.request_stop();
  drain.join();
  child.close_input();
  child.wait_exit(std::chrono::seconds(60));
  read_program_log(app_data / "logs", m);
  return m;
}

void FirstAnalysis(benchmark::State& state) {
  for (auto _ : state) {
    std::string error;
    auto m = first_analysis(error);
    if (!m) {
      state.SkipWithError(error.c_str());
      break;
    }
    state.counters["program_started_s"] = m->program_started;
    state.counters["backend_ready_s"] = m->backend_ready;
    state.counters["session_created_s"] = m->session_created;
    state.counters["first_result_s"] = m->first_result;
    state.counters["env_creation_s"] = m->env_creation;
    state.counters["uv_resolve_s"] = m->uv_resolve;
    state.counters["uv_prepare_s"] = m->uv_prepare;
    state.counters["uv_install_s"] = m->uv_install;
    state.counters["uv_bytecode_s"] = m->uv_bytecode;
  }
}
// Arg 0: the run that fills the benchmark's uv cache when it is empty; then three warm runs.
BENCHMARK(FirstAnalysis)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    constexpr std::string_view kCacheFlag = "--uv-cache=";
    std::string_view a = argv[i];
    if (i > 0 && a.starts_with(kCacheFlag)) {
      uv_cache_dir = fs::absolute(std::string(a.substr(kCacheFlag.size())));
    } else {
      rest.push_back(argv[i]);
    }
  }
  // The tests' shared uv cache is never this benchmark's: the program prunes its cache.
  std::vector<fs::path> shared;
  if (const char* c = std::getenv("KESTRIN_UV_CACHE"); c != nullptr && *c != '\0') {
    shared.emplace_back(c);
  }
  if (const char* home = std::getenv("HOME")) {
    shared.push_back(fs::path(home) / ".cache" / "kestrin-uv");
  }
  for (const auto& s : shared) {
    if (!uv_cache_dir.empty() && fs::weakly_canonical(uv_cache_dir) == fs::weakly_canonical(s)) {
      fmt::print(stderr, "{} is the tests' shared uv cache; name one of this benchmark's own\n",
                 uv_cache_dir.string());
      return 2;
    }
  }
  std::unique_ptr<kestrin::test::TempDir> own_cache;
  if (uv_cache_dir.empty()) {
    own_cache = std::make_unique<kestrin::test::TempDir>("first-analysis-uv-cache");
    uv_cache_dir = own_cache->path();
  }
  const auto tests = cached_option("KESTRIN_BUILD_TESTS");
  const auto benches = cached_option("KESTRIN_BUILD_BENCH");
  const auto native_tests = cached_option("KESTRIN_NATIVE_TESTS");
  int rest_count = static_cast<int>(rest.size());
  benchmark::Initialize(&rest_count, rest.data());
  if (benchmark::ReportUnrecognizedArguments(rest_count, rest.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Only a run started scripts/run.sh; a listing of the cases left the build as it was.
  const bool configured_off = !run_folders.empty();
  run_folders.clear();
  own_cache.reset();
  if (!configured_off) return 0;
  // The build's tests and benchmarks as they were before scripts/run.sh configured them off (and
  // its build script the native tests on).
  const std::string configure = fmt::format(
      "cmake -S '{}' -B '{}' -DKESTRIN_BUILD_TESTS={} -DKESTRIN_BUILD_BENCH={} "
      "-DKESTRIN_NATIVE_TESTS={} >/dev/null",
      KESTRIN_SOURCE_DIR, KESTRIN_BUILD_DIR, tests.value_or("ON"), benches.value_or("ON"),
      native_tests.value_or("ON"));
  if (std::system(configure.c_str()) != 0) {
    fmt::print(stderr, "configuring the build back failed: {}\n", configure);
    return 1;
  }
  return 0;
}
