// Router matching over the whole API table, and /health answered over one keep-alive connection
// of a running server (the path a busy user interface takes).
#include <benchmark/benchmark.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "api/routes.hpp"
#include "http_server/server.hpp"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

kestrin::http_server::Router api_router() {
  kestrin::http_server::Router r;
  for (const auto& e : kestrin::api::route_table()) {
    r.add(e.method, e.path, [](kestrin::http_server::Request&) {
      return kestrin::http_server::Response::empty(204);
    });
  }
  return r;
}

void BM_RouterMatch(benchmark::State& state) {
  auto router = api_router();
  const char* paths[] = {"/health",
                         "/api/research-sessions/abc/message",
                         "/api/research-projects/artifacts/a1/deployment/status",
                         "/api/research-projects/p1/artifacts/a1/versions/3/preview",
                         "/otelproxy/v1/traces",
                         "/api/nothing-here"};
  size_t i = 0;
  for (auto _ : state) {
    auto m = router.match(i % 2 ? "POST" : "GET", paths[i % std::size(paths)]);
    benchmark::DoNotOptimize(m);
    ++i;
  }
}
BENCHMARK(BM_RouterMatch);

void BM_HealthKeepAlive(benchmark::State& state) {
  kestrin::http_server::Router r;
  r.add(
      "GET", "/health",
      [](kestrin::http_server::Request& req) { return kestrin::api::health_handler(req, nullptr); },
      {kestrin::http_server::BodyMode::Buffered, kestrin::http_server::Execution::Inline});
  kestrin::http_server::ServerSettings s;
  s.port = 0;
  auto server = kestrin::http_server::HttpServer::start(s, std::move(r));
  if (!server) {
    state.SkipWithError(server.error().display().c_str());
    return;
  }
  net::io_context ioc;
  net::ip::tcp::socket socket(ioc);
  socket.connect({net::ip::make_address("127.0.0.1"), (*server)->port()});
  socket.set_option(net::ip::tcp::no_delay(true));
  http::request<http::empty_body> req{http::verb::get, "/health", 11};
  req.set(http::field::host, "127.0.0.1");
  beast::flat_buffer buffer;
  for (auto _ : state) {
    http::write(socket, req);
    http::response<http::string_body> res;
    http::read(socket, buffer, res);
    if (res.result() != http::status::ok) {
      state.SkipWithError(("/health answered " + std::to_string(res.result_int())).c_str());
      break;
    }
    benchmark::DoNotOptimize(res);
  }
}
BENCHMARK(BM_HealthKeepAlive)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
