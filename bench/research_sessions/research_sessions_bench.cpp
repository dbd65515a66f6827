// The research-session routes over loopback against a started backend:
//  - GET .../steps of a session of 2,000 steps (about 20 MB of content); target at most 300 ms,
//    and peak extra heap while it is answered under 4x the answer's size (counter
//    "peak_extra_x": the peak of the main arena's heap in use, sampled every 0.2 ms, above the
//    heap before the request, divided by the answer's size), and the growth of the process's
//    resident memory over the ten answers (counter "rss_growth_MB"; every arena and mapping
//    counts there). bench/steps_route.sh measures the same route in a kestrind process against
//    nginx;
//  - twenty slow readers of the steps answer of a 10.5 MB session (BM_SlowReadersOfSteps);
//  - GET /api/research-sessions with 1,000 sessions; target at most 20 ms;
//  - POST /api/research-sessions with a 200 MB file; target: the process's resident memory grows
//    by less than 16 MB while it arrives (counter "rss_growth_MiB", sampled every 1 ms).
// The client reads answers in small pieces and keeps none of them, so that the heap measured is
// the backend's.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/start.hpp"
#include "common/logging.hpp"
#include "db/paths.hpp"
#include "db/research_projects.hpp"
#include "db/research_sessions.hpp"
#include "db/research_steps.hpp"
#include "db/sqlite.hpp"
#include "handlers/research_sessions/list.hpp"
#include "handlers/research_sessions/responses.hpp"

namespace {

using namespace kestrin;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

struct Bench {
  std::filesystem::path dir;
  std::unique_ptr<api::Backend> backend;
  db::Connection conn;

  Bench() {
    log::set_min_level(log::Level::Error);
    std::string templ = (std::filesystem::temp_directory_path() / "kestrin-bench-XXXXXX").string();
    if (mkdtemp(templ.data()) == nullptr) std::abort();
    dir = templ;
    api::KestrinConfig config;
    config.app_data_path = dir / "app";
    config.http_port = 0;
    config.keyring_path = dir / "keyring.json";
    config.agent_python = false;  // the upload bench starts sessions; no environment for them
    auto started = api::start_kestrin(config);
    if (!started) std::abort();
    backend = std::move(*started);
    auto c =
        db::Connection::open(db::db_uri(config.app_data_path / "databases" / "vexora_studio.db"));
    if (!c) std::abort();
    conn = std::move(*c);
    if (!conn.exec("PRAGMA busy_timeout = 5000;")) std::abort();
    db::Timestamp now = db::Timestamp::now();
    if (!db::execute_research_project_insert(conn,
                                             {"p1", "Bench", std::nullopt, now, now, std::nullopt}))
      std::abort();
  }
  ~Bench() {
    backend.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  void add_session(const std::string& id, db::Timestamp at) {
    db::NewResearchSession s;
    s.id = id;
    s.prompt = "Analyse the data";
    s.status = "done";
    s.created_at = at;
    s.updated_at = at;
    s.project_id = "p1";
    if (!db::insert_research_session(conn, s)) std::abort();
  }
  void add_step(const std::string& session, int32_t seq, const std::string& type,
                const std::string& content) {
    db::NewResearchStep step{
        session + "-" + std::to_string(seq), session, seq, type, content, db::Timestamp::now()};
    if (!db::execute_step_insert(conn, step)) std::abort();
  }
};

// The answer's status and size; the body is read in pieces and dropped.
std::pair<unsigned, size_t> get(uint16_t port, const std::string& target) {
  net::io_context ioc;
  net::ip::tcp::socket socket(ioc);
  socket.connect({net::ip::make_address("127.0.0.1"), port});
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, "127.0.0.1");
  http::write(socket, req);
  beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  parser.body_limit(boost::none);
  http::read_header(socket, buffer, parser);
  size_t size = 0;
  char piece[64 * 1024];
  while (!parser.is_done()) {
    parser.get().body().data = piece;
    parser.get().body().size = sizeof piece;
    beast::error_code ec;
    http::read(socket, buffer, parser, ec);
    if (ec && ec != http::error::need_buffer) std::abort();
    size += sizeof piece - parser.get().body().size;
  }
  return {parser.get().result_int(), size};
}

size_t heap_in_use() {
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

std::string step_content(int i, size_t bytes) {
  std::string text(bytes, 'x');
  for (size_t k = 0; k < text.size(); k += 61) text[k] = ' ';
  switch (i % 3) {
    case 0:
      return R"({"content_type":"assistant","parsed":[{"type":"thinking","text":"plan"}],"premature_done":false,"hidden":false,"text":")" +
             text + R"("})";
    case 1:
      return R"j({"content_type":"result_execute_python","status":"success","code":"print(1)","filename":"a.py","output":{"stdout":")j" +
             text + R"("},"notes":[{"type":"finding","text":"n"}],"exit_code":0,"version":1})";
    default:
      return R"({"content_type":"human","hidden":false,"skill_expansions":[],"source":"typed","uploaded_files":["a.csv"],"text":")" +
             text + R"("})";
  }
}

// Resident memory of this process (the backend runs in it), from /proc/self/statm.
size_t resident_bytes() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) std::abort();
  unsigned long size = 0, resident = 0;
  if (std::fscanf(f, "%lu %lu", &size, &resident) != 2) std::abort();
  std::fclose(f);
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

void BM_SessionSteps2000(benchmark::State& state) {
  Bench bench;
  bench.add_session("s1", db::Timestamp::now());
  if (!bench.conn.exec("BEGIN")) std::abort();
  for (int i = 0; i < 2000; ++i)
    bench.add_step("s1", i, i % 3 == 2 ? "human" : (i % 3 ? "result" : "assistant"),
                   step_content(i, 10'000));
  if (!bench.conn.exec("COMMIT")) std::abort();
  const uint16_t port = bench.backend->http_port();
  get(port, "/api/research-sessions/s1/steps");  // warm: the database file in the page cache

  size_t answer = 0;
  double worst_ratio = 0;
  const size_t resident_before = resident_bytes();
  for (auto _ : state) {
    const size_t before = heap_in_use();
    std::atomic<bool> done{false};
    std::atomic<size_t> peak{before};
    std::thread sampler([&] {
      while (!done.load()) {
        size_t now = heap_in_use();
        if (now > peak.load()) peak.store(now);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    auto [status, size] = get(port, "/api/research-sessions/s1/steps");
    done.store(true);
    sampler.join();
    if (status != 200) std::abort();
    answer = size;
    const double extra = static_cast<double>(peak.load() > before ? peak.load() - before : 0);
    worst_ratio = std::max(worst_ratio, extra / static_cast<double>(size));
  }
  state.counters["answer_MB"] = static_cast<double>(answer) / 1e6;
  state.counters["peak_extra_x"] = worst_ratio;
  state.counters["rss_growth_MB"] =
      (static_cast<double>(resident_bytes()) - static_cast<double>(resident_before)) / 1e6;
}
BENCHMARK(BM_SessionSteps2000)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

// The same answer built on the calling thread, without the server: the route's own work.
// Twenty clients, each with a small receive buffer, reading the steps answer of a 10.5 MB session
// a few bytes at a time for two seconds: the peak growth of the process's resident memory over
// the time they read (counter "rss_growth_MB"; target: well under 20 x the answer, a bounded
// piece per reader), and that growth per reader ("per_reader_MB").
void BM_SlowReadersOfSteps(benchmark::State& state) {
  Bench bench;
  bench.add_session("s1", db::Timestamp::now());
  if (!bench.conn.exec("BEGIN")) std::abort();
  for (int i = 0; i < 1050; ++i)
    bench.add_step("s1", i, i % 3 == 2 ? "human" : (i % 3 ? "result" : "assistant"),
                   step_content(i, 10'000));
  if (!bench.conn.exec("COMMIT")) std::abort();
  const uint16_t port = bench.backend->http_port();
  auto [status, answer] = get(port, "/api/research-sessions/s1/steps");
  if (status != 200) std::abort();
  constexpr int kReaders = 20;
  const std::string request =
      "GET /api/research-sessions/s1/steps HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Connection: close\r\n\r\n";
  double growth = 0;
  for (auto _ : state) {
    const size_t before = resident_bytes();
    size_t peak = before;
    std::vector<int> readers;
    for (int i = 0; i < kReaders; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      int small = 4096;
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(port);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
      if (::send(fd, request.data(), request.size(), 0) != ssize_t(request.size())) std::abort();
      readers.push_back(fd);
    }
    char bytes[8];
    for (int tick = 0; tick < 200; ++tick) {
      if (tick % 10 == 0) {
        for (int fd : readers) {
          if (::recv(fd, bytes, sizeof bytes, 0) <= 0) std::abort();
        }
      }
      peak = std::max(peak, resident_bytes());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (int fd : readers) ::close(fd);
    growth = std::max(growth, (static_cast<double>(peak) - static_cast<double>(before)) / 1e6);
    // Let the closed connections go before the next round measures.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  state.counters["answer_MB"] = static_cast<double>(answer) / 1e6;
  state.counters["rss_growth_MB"] = growth;
  state.counters["per_reader_MB"] = growth / kReaders;
}
BENCHMARK(BM_SlowReadersOfSteps)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_SessionSteps2000Direct(benchmark::State& state) {
  Bench bench;
  bench.add_session("s1", db::Timestamp::now());
  if (!bench.conn.exec("BEGIN")) std::abort();
  for (int i = 0; i < 2000; ++i) {
    bench.add_step("s1", i, i % 3 == 2 ? "human" : (i % 3 ? "result" : "assistant"),
                   step_content(i, 10'000));
  }
  if (!bench.conn.exec("COMMIT")) std::abort();
  for (auto _ : state) {
    auto body = handlers::research_sessions::responses::session_steps_json(bench.conn, "s1");
    if (!body) std::abort();
    if (body->find("Malformed") != std::string::npos) std::abort();
    benchmark::DoNotOptimize(body->data());
  }
}
BENCHMARK(BM_SessionSteps2000Direct)->Unit(benchmark::kMillisecond);

void BM_ListSessions1000(benchmark::State& state) {
  Bench bench;
  if (!bench.conn.exec("BEGIN")) std::abort();
  db::Timestamp t = db::Timestamp::now();
  for (int i = 0; i < 1000; ++i) {
    const std::string id = "session-" + std::to_string(i);
    t.unix_seconds += 1;
    bench.add_session(id, t);
    bench.add_step(
        id, 0, "human",
        R"({"content_type":"human","hidden":false,"skill_expansions":[],"source":"typed","text":"Analyse sales by region","uploaded_files":["sales.csv"]})");
  }
  if (!bench.conn.exec("COMMIT")) std::abort();
  const uint16_t port = bench.backend->http_port();
  get(port, "/api/research-sessions");
  size_t answer = 0;
  for (auto _ : state) {
    auto [status, size] = get(port, "/api/research-sessions");
    if (status != 200) std::abort();
    answer = size;
  }
  state.counters["answer_KB"] = static_cast<double>(answer) / 1e3;
  // The handler alone, on this thread.
  http_server::Request request;
  double direct_ms = 1e9;
  for (int i = 0; i < 20; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = handlers::research_sessions::list::list_sessions(request, bench.backend->state());
    auto t1 = std::chrono::steady_clock::now();
    if (r.status != 200) std::abort();
    direct_ms = std::min(direct_ms, std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  state.counters["handler_best_ms"] = direct_ms;
}
BENCHMARK(BM_ListSessions1000)->Unit(benchmark::kMillisecond)->UseRealTime();

// A 200 MB file posted to the create route, sent in 1 MB pieces from one reused buffer: the
// growth of the process's resident memory while it arrives is the backend's.
void BM_Upload200MB(benchmark::State& state) {
  Bench bench;
  const uint16_t port = bench.backend->http_port();
  constexpr size_t kFile = 200u * 1024 * 1024;
  const std::string boundary = "bench-boundary-5f2a";
  const std::string head = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"prompt\"\r\n\r\nLoad "
                           "it\r\n--" +
                           boundary +
                           "\r\nContent-Disposition: form-data; name=\"files\"; "
                           "filename=\"big.csv\"\r\nContent-Type: text/csv\r\n\r\n";
  const std::string tail = "\r\n--" + boundary + "--\r\n";
  std::string piece(1u << 20, 'x');
  for (size_t k = 0; k < piece.size(); k += 80) piece[k] = '\n';
  double worst_mb = 0;
  for (auto _ : state) {
    malloc_trim(0);
    const size_t before = resident_bytes();
    std::atomic<bool> done{false};
    std::atomic<size_t> peak{before};
    std::thread sampler([&] {
      while (!done.load()) {
        size_t now = resident_bytes();
        if (now > peak.load()) peak.store(now);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    net::io_context ioc;
    net::ip::tcp::socket socket(ioc);
    socket.connect({net::ip::make_address("127.0.0.1"), port});
    const std::string request =
        "POST /api/research-sessions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
        "multipart/form-data; boundary=" +
        boundary + "\r\nContent-Length: " + std::to_string(head.size() + kFile + tail.size()) +
        "\r\n\r\n" + head;
    net::write(socket, net::buffer(request));
    for (size_t sent = 0; sent < kFile; sent += piece.size()) {
      net::write(socket, net::buffer(piece.data(), std::min(piece.size(), kFile - sent)));
    }
    net::write(socket, net::buffer(tail));
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(socket, buffer, res);
    done.store(true);
    sampler.join();
    if (res.result_int() != 201) std::abort();
    worst_mb = std::max(worst_mb, static_cast<double>(peak.load() - before) / (1024.0 * 1024.0));
  }
  state.counters["rss_growth_MiB"] = worst_mb;
}
BENCHMARK(BM_Upload200MB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
