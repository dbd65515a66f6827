// A session create (POST /api/research-sessions, which makes the session's project and registers
// its environment) and a project deletion (DELETE /api/research-projects/{id}, which removes that
// entry again) over loopback against a started backend, and a start of the backend (in this process,
// and as the program a user starts), on a fresh data folder and on one of 3,000 projects, each with
// its folder and its environment entry (about 810 kB of registry), 1,700 of them with a session.
// Target: on the large folder each costs at most twice what it costs on the fresh one, the
// program's start at most 1.5 times. A session deletion (DELETE
// /api/research-sessions/{id}) and the lookup of an environment's type in the registry are measured
// beside them. In the test run (bench_size.hpp) the large folder has 30 projects, and each case
// runs a few iterations once.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "api/start.hpp"
#include "bench_size.hpp"
#include "common/app_data.hpp"
#include "common/logging.hpp"
#include "common/uuid.hpp"
#include "db/paths.hpp"
#include "db/research_projects.hpp"
#include "db/research_sessions.hpp"
#include "db/research_steps.hpp"
#include "db/sqlite.hpp"
#include "metadata/store.hpp"

namespace {

using namespace kestrin;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

constexpr int kSessionsPerProjects = 1700;  // of every 3,000 projects

pid_t start_program(const std::filesystem::path& app);
void stop_program(pid_t pid);

struct Library {
  std::filesystem::path dir;
  std::filesystem::path app;
  api::KestrinConfig config;
  std::unique_ptr<api::Backend> backend;

  enum class Made { InProcess, ByProgram };
  explicit Library(int projects, Made made = Made::InProcess) {
    log::set_min_level(log::Level::Error);
    log::set_stderr_enabled(false);  // the agent loops of the sessions fail without a provider
    std::string templ = (std::filesystem::temp_directory_path() / "kestrin-bench-XXXXXX").string();
    if (mkdtemp(templ.data()) == nullptr) std::abort();
    dir = templ;
    app = dir / "app";
    config.app_data_path = app;
    config.http_port = 0;
    config.keyring_path = dir / "keyring.json";
    config.agent_python = false;
    if (made == Made::InProcess) {
      start();
    } else {
      stop_program(start_program(app));
      set_app_data_path(app.string());
    }
    if (projects > 0) fill(projects);
  }
  void start() {
    auto started = api::start_kestrin(config);
    if (!started) std::abort();
    backend = std::move(*started);
  }
  ~Library() {
    backend.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // Rows, folders and environment entries as sessions' creates leave them, written in bulk.
  void fill(int projects) {
    auto c = db::Connection::open(db::db_uri(app / "databases" / "vexora_studio.db"));
    if (!c) std::abort();
    db::Connection conn = std::move(*c);
    if (!conn.exec("PRAGMA busy_timeout = 5000;") || !conn.exec("BEGIN")) std::abort();
    metadata::EnvData entries = metadata::read_env_metadata();
    db::Timestamp at = db::Timestamp::now();
    const int with_session = projects * kSessionsPerProjects / 3000;
    for (int i = 0; i < projects; ++i) {
      const std::string project = new_uuid_v4();
      at.unix_seconds -= 1;
      if (!db::execute_research_project_insert(
              conn, {project, "Analysis " + std::to_string(i), std::nullopt, at, at, std::nullopt}))
        std::abort();
      std::filesystem::create_directories(app / "projects" / project);
      metadata::insert_environment(entries.environments, project,
                                   metadata::research_project_environment(app, project));
      if (i >= with_session) continue;
      db::NewResearchSession s;
      s.id = new_uuid_v4();
      s.prompt = "Analyse the sales by region";
      s.status = "done";
      s.created_at = at;
      s.updated_at = at;
      s.project_id = project;
      if (!db::insert_research_session(conn, s)) std::abort();
      db::NewResearchStep step{
          s.id + "-0",
          s.id,
          0,
          "human",
          R"({"content_type":"human","hidden":false,"skill_expansions":[],"source":"typed","text":"Analyse the sales by region","uploaded_files":[]})",
          at};
      if (!db::execute_step_insert(conn, step)) std::abort();
    }
    if (!conn.exec("COMMIT")) std::abort();
    if (metadata::try_write_env_metadata(entries) != metadata::WriteOutcome::Written) std::abort();
  }

  double registry_kb() const {
    return static_cast<double>(std::filesystem::file_size(metadata::metadata_path())) / 1e3;
  }

  std::pair<unsigned, std::string> send(http::verb verb, const std::string& target,
                                        const std::string& content_type = {},
                                        std::string body = {}) {
    net::io_context ioc;
    net::ip::tcp::socket socket(ioc);
    socket.connect({net::ip::make_address("127.0.0.1"), backend->http_port()});
    http::request<http::string_body> req{verb, target, 11};
    req.set(http::field::host, "127.0.0.1");
    if (!content_type.empty()) req.set(http::field::content_type, content_type);
    req.body() = std::move(body);
    req.prepare_payload();
    http::write(socket, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(socket, buffer, res);
    return {res.result_int(), std::move(res.body())};
  }

  // The new session's id and its project's.
  std::pair<std::string, std::string> create_session() {
    static const std::string boundary = "bench-boundary-7c41";
    auto [status, body] = send(http::verb::post, "/api/research-sessions",
                               "multipart/form-data; boundary=" + boundary,
                               "--" + boundary +
                                   "\r\nContent-Disposition: form-data; name=\"prompt\"\r\n\r\n"
                                   "Plot the monthly revenue\r\n--" +
                                   boundary + "--\r\n");
    if (status != 201) std::abort();
    auto session = nlohmann::json::parse(body);
    return {session.at("id").get<std::string>(), session.at("project_id").get<std::string>()};
  }

  void delete_project(const std::string& project) {
    if (send(http::verb::delete_, "/api/research-projects/" + project).first != 204) std::abort();
  }
  void delete_session(const std::string& session) {
    if (send(http::verb::delete_, "/api/research-sessions/" + session).first != 204) std::abort();
  }
};

void BM_CreateSession(benchmark::State& state) {
  Library library(static_cast<int>(state.range(0)));
  library.delete_project(library.create_session().second);  // warm
  for (auto _ : state) {
    auto [session, project] = library.create_session();
    state.PauseTiming();
    library.delete_project(project);
    state.ResumeTiming();
  }
  state.counters["registry_kB"] = library.registry_kb();
}

void BM_DeleteProject(benchmark::State& state) {
  Library library(static_cast<int>(state.range(0)));
  library.delete_project(library.create_session().second);
  for (auto _ : state) {
    state.PauseTiming();
    auto [session, project] = library.create_session();
    state.ResumeTiming();
    library.delete_project(project);
  }
  state.counters["registry_kB"] = library.registry_kb();
}

// The session goes, its project (and so its environment entry) stays; the projects left are
// taken away outside the timing.
void BM_DeleteSession(benchmark::State& state) {
  Library library(static_cast<int>(state.range(0)));
  library.delete_project(library.create_session().second);
  for (auto _ : state) {
    state.PauseTiming();
    auto [session, project] = library.create_session();
    state.ResumeTiming();
    library.delete_session(session);
    state.PauseTiming();
    library.delete_project(project);
    state.ResumeTiming();
  }
  state.counters["registry_kB"] = library.registry_kb();
}

// A start of the backend on the folder a run before it left, until it serves: the registry is
// read, its services' pids cleared and this process's written.
void BM_Start(benchmark::State& state) {
  Library library(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    library.backend.reset();
    state.ResumeTiming();
    library.start();
  }
  state.counters["registry_kB"] = library.registry_kb();
}

// The backend's program started on `app`, once it says it listens: its process id.
pid_t start_program(const std::filesystem::path& app) {
  const std::string exe =
      (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "kestrind").string();
  std::vector<std::string> args = {exe, "--app-data", app.string(), "--http-port", "0"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string log_level = "KESTRIN_LOG=warn";
  char* envp[] = {log_level.data(), nullptr};
  int out[2];
  if (pipe(out) != 0) std::abort();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  if (posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp) != 0) std::abort();
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  std::string seen;
  char buf[512];
  constexpr std::string_view kListening = "listening on http://";
  while (seen.find(kListening) == std::string::npos ||
         seen.find('\n', seen.find(kListening)) == std::string::npos) {
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) std::abort();
    seen.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  return pid;
}

void stop_program(pid_t pid) {
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

// The same start as a user's: the backend's program run on the folder until it says it listens,
// each run ended (outside the timing) before the next. The folder is made by the program and
// filled from here, so that no backend of this process holds it.
void BM_ProgramStart(benchmark::State& state) {
  Library library(static_cast<int>(state.range(0)), Library::Made::ByProgram);
  for (auto _ : state) {
    const auto began = std::chrono::steady_clock::now();
    const pid_t pid = start_program(library.app);
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
    stop_program(pid);
  }
  state.counters["registry_kB"] = library.registry_kb();
}

// The lookup of one environment's type that previews and dependency edits make, in the registry
// as the create left it.
void BM_LookupEnvType(benchmark::State& state) {
  Library library(static_cast<int>(state.range(0)));
  const std::string project = library.create_session().second;
  for (auto _ : state) {
    if (metadata::get_env_type(project) != metadata::EnvType::ResearchSession) std::abort();
  }
  state.counters["registry_kB"] = library.registry_kb();
}

// Medians of a few runs: the writes' flushes to disk vary with what else the machine does.
#define REGISTRY_BENCH(f)               \
  BENCHMARK(f)                          \
      ->Arg(0)                          \
      ->Arg(bench::sized(3000, 30))     \
      ->Iterations(bench::sized(40, 2)) \
      ->Repetitions(bench::sized(3, 1)) \
      ->ReportAggregatesOnly(true)      \
      ->Unit(benchmark::kMillisecond)   \
      ->UseRealTime()
REGISTRY_BENCH(BM_CreateSession);
REGISTRY_BENCH(BM_DeleteProject);
REGISTRY_BENCH(BM_DeleteSession);
REGISTRY_BENCH(BM_Start);
BENCHMARK(BM_ProgramStart)
    ->Arg(0)
    ->Arg(bench::sized(3000, 30))
    ->Iterations(bench::sized(20, 1))
    ->Repetitions(bench::sized(3, 1))
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK(BM_LookupEnvType)
    ->Arg(0)
    ->Arg(bench::sized(3000, 30))
    ->Iterations(bench::sized(200, 2))
    ->Repetitions(bench::sized(3, 1))
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
