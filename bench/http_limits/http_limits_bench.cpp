// The HTTP front under greedy clients:
//  - 5,000 idle connections open: /health on a new connection still answers in under 10 ms
//    (counters in ms), and the idle ones are closed by their time limit (shortened here to 3 s);
//  - four concurrent uploads of 800 MB to a route that reads its body, against the real backend:
//    its resident memory stays under 100 MB (its peak, VmHWM, in MB).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "api/routes.hpp"
#include "http_server/server.hpp"
#include "platform/file.hpp"
#include "platform/process_info.hpp"

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// One GET /health on a connection of its own; false when it was not answered 200.
bool health(uint16_t port) {
  net::io_context ioc;
  tcp::socket s(ioc);
  boost::system::error_code ec;
  s.connect({net::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return false;
  std::string_view get = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  net::write(s, net::buffer(get.data(), get.size()), ec);
  std::string answer;
  char chunk[1024];
  while (!ec) answer.append(chunk, s.read_some(net::buffer(chunk), ec));
  return answer.starts_with("HTTP/1.1 200");
}

void BM_HealthAmongIdleConnections(benchmark::State& state) {
  constexpr size_t kIdle = 5000;
  kestrin::platform::raise_descriptor_limit();
  kestrin::http_server::Router r;
  r.add(
      "GET", "/health",
      [](kestrin::http_server::Request& req) { return kestrin::api::health_handler(req, nullptr); },
      {kestrin::http_server::BodyMode::None, kestrin::http_server::Execution::Inline});
  kestrin::http_server::ServerSettings s;
  s.port = 0;
  s.idle_timeout = milliseconds(3000);
  s.backlog = 4096;
  auto server = kestrin::http_server::HttpServer::start(s, std::move(r));
  if (!server) return state.SkipWithError(server.error().display().c_str());
  const uint16_t port = (*server)->port();

  net::io_context ioc;
  std::vector<tcp::socket> idle;
  idle.reserve(kIdle);
  for (size_t i = 0; i < kIdle; ++i) {
    idle.emplace_back(ioc);
    boost::system::error_code ec;
    idle.back().connect({net::ip::make_address("127.0.0.1"), port}, ec);
    if (ec) return state.SkipWithError(("connect: " + ec.message()).c_str());
  }
  const auto opened = Clock::now();

  std::vector<double> latencies;
  size_t failed = 0;
  for (auto _ : state) {
    auto t = Clock::now();
    if (!health(port)) ++failed;
    double ms = ms_since(t);
    latencies.push_back(ms);
    state.SetIterationTime(ms / 1000.0);
  }
  std::sort(latencies.begin(), latencies.end());

  // The idle connections end by their limit: each sees the server close it.
  std::vector<pollfd> fds;
  for (auto& sock : idle) fds.push_back({sock.native_handle(), POLLRDHUP, 0});
  size_t closed = 0;
  while (closed < kIdle && ms_since(opened) < 30'000) {
    ::poll(fds.data(), fds.size(), 100);
    closed = 0;
    for (auto& p : fds) closed += (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }
  state.counters["idle_open"] = static_cast<double>(kIdle);
  state.counters["p50_ms"] = latencies[latencies.size() / 2];
  state.counters["p99_ms"] = latencies[latencies.size() * 99 / 100];
  state.counters["max_ms"] = latencies.back();
  state.counters["failed"] = static_cast<double>(failed);
  state.counters["idle_closed"] = static_cast<double>(closed);
  state.counters["all_closed_after_s"] = ms_since(opened) / 1000.0;
  if (failed > 0) state.SkipWithError("a /health call was not answered 200");
}
BENCHMARK(BM_HealthAmongIdleConnections)
    ->Iterations(200)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

long vm_hwm_kb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

// Sends `size` bytes of body in pieces of a small buffer, then reads the answer's status line.
std::string upload(uint16_t port, uint64_t size) {
  net::io_context ioc;
  tcp::socket s(ioc);
  boost::system::error_code ec;
  s.connect({net::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return ec.message();
  std::string head =
      "POST /api/ai-provider/test HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
      "\r\nContent-Type: application/json\r\n" + "Content-Length: " + std::to_string(size) +
      "\r\n\r\n";
  net::write(s, net::buffer(head), ec);
  const std::string piece(1 << 20, 'x');
  for (uint64_t sent = 0; sent < size && !ec; sent += piece.size()) {
    net::write(s, net::buffer(piece.data(), std::min<uint64_t>(piece.size(), size - sent)), ec);
  }
  if (ec) return ec.message();
  std::string answer;
  char chunk[1024];
  while (!ec && answer.find("\r\n") == std::string::npos) {
    answer.append(chunk, s.read_some(net::buffer(chunk), ec));
  }
  return answer.substr(0, answer.find("\r\n"));
}

void BM_FourConcurrentUploads(benchmark::State& state) {
  constexpr uint64_t kSize = 800'000'000;
  auto scratch = kestrin::platform::create_private_temp_dir(std::filesystem::temp_directory_path(),
                                                            "kestrin-bench-uploads-");
  if (!scratch) return state.SkipWithError("no scratch folder");
  std::string exe = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "kestrind";
  std::string app = (*scratch / "app").string();
  std::string out = (*scratch / "out").string();
  std::vector<std::string> args = {exe, "--app-data",     app,    "--http-port",
                                   "0", "--install-kind", "fresh"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::string log_level = "KESTRIN_LOG=warn";
  char* envp[] = {log_level.data(), nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp);
  posix_spawn_file_actions_destroy(&fa);
  if (spawned != 0) return state.SkipWithError(("kestrind: " + exe + " was not started").c_str());
  uint16_t port = 0;
  for (int i = 0; i < 2000 && port == 0; ++i) {
    std::ifstream in(out);
    std::string line;
    if (std::getline(in, line) && line.starts_with("listening on http://127.0.0.1:")) {
      port = static_cast<uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
    } else {
      std::this_thread::sleep_for(milliseconds(5));
    }
  }
  if (port == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return state.SkipWithError("kestrind did not start");
  }
  const long started_kb = vm_hwm_kb(pid);
  std::vector<std::string> answers(4);
  for (auto _ : state) {
    std::vector<std::thread> clients;
    for (auto& a : answers) clients.emplace_back([&a, port] { a = upload(port, kSize); });
    for (auto& t : clients) t.join();
  }
  const long peak_kb = vm_hwm_kb(pid);
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  std::filesystem::remove_all(*scratch);
  size_t refused = 0;
  std::string unanswered;
  for (const auto& a : answers) {
    refused += a == "HTTP/1.1 400 Bad Request";
    if (!a.starts_with("HTTP/1.1 ")) unanswered = a;
  }
  if (!unanswered.empty()) state.SkipWithError(("an upload got no answer: " + unanswered).c_str());
  state.counters["uploads_answered_400"] = static_cast<double>(refused);
  state.counters["rss_after_start_mb"] = static_cast<double>(started_kb) / 1000.0;
  state.counters["peak_rss_mb"] = static_cast<double>(peak_kb) / 1000.0;
  state.SetBytesProcessed(static_cast<int64_t>(4 * kSize));
}
BENCHMARK(BM_FourConcurrentUploads)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
