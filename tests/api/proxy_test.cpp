#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <future>
#include <thread>

#include "backend_fixture.hpp"
#include "common/logging.hpp"
#include "fakes/fake_collector.hpp"
#include "handlers/otel_proxy.hpp"
#include "support/http_client.hpp"

namespace kestrin::api {
namespace {

using handlers::otel_proxy::CollectorSettings;
using handlers::otel_proxy::ProxyLimits;
using kestrin::fakes::FakeCollector;
using kestrin::test::request;

constexpr std::string_view kToken =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Each test re-points its own backend's proxy; nothing outlives the backend.
class ProxyTest : public BackendTest {
 protected:
  void SetUp() override { start(); }
  void point_at(const std::string& base, std::string token = std::string(kToken),
                ProxyLimits limits = {}) {
    backend_->runtime().otel_proxy->configure(
        CollectorSettings{base, Secret(std::move(token)), limits});
  }
};

TEST_F(ProxyTest, ForwardsTheRequestAndPassesTheAnswerBack) {
  FakeCollector collector;
  collector.set_reply(200, "accepted", {{"X-Collector", "yes"}, {"Content-Type", "text/plain"}});
  point_at(collector.base_url());
  std::string body("\x0a\x03\x01\x02\x00", 5);
  auto reply = request(port(), "POST", "/otelproxy/v1/traces",
                       {{"Host", "localhost:" + std::to_string(port())},
                        {"Content-Type", "application/x-protobuf"},
                        {"Authorization", "Basic dWk="},
                        {"X-Custom", "kept"},
                        {"TE", "trailers"},
                        {"Connection", "close, X-Hop"},
                        {"X-Hop", "dropped"}},
                       body);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "accepted");
  EXPECT_EQ(reply.header("x-collector"), "yes");

  auto received = collector.requests();
  ASSERT_EQ(received.size(), 1u);
  const auto& got = received[0];
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.target, "/v1/traces");
  EXPECT_EQ(got.body, body);
  EXPECT_EQ(got.header("content-type"), "application/x-protobuf");
  EXPECT_EQ(got.header("host"), "127.0.0.1:" + std::to_string(collector.port()));
  std::vector<std::string> auth = {"Basic dWk=", "Bearer " + std::string(kToken)};
  EXPECT_EQ(got.header_all("authorization"), auth);
  EXPECT_EQ(got.header("x-custom"), "kept");
  EXPECT_FALSE(got.header("te"));
  EXPECT_FALSE(got.header("x-hop"));
  EXPECT_EQ(got.header_all("content-length"), std::vector<std::string>{"5"});
  EXPECT_FALSE(got.header("accept-encoding"));
}

TEST_F(ProxyTest, MethodsQueryAndPathsAreForwardedSafely) {
  FakeCollector collector;
  collector.set_reply(400, R"({"bad":"request"})", {{"Content-Type", "application/json"}});
  point_at(collector.base_url());
  struct Case {
    std::string method, target, forwarded;
  };
  const Case cases[] = {
      {"GET", "/otelproxy/v1/metrics?b=2&a=1&a=3&sp=x%20y", "/v1/metrics?a=3&b=2&sp=x+y"},
      {"GET", "/otelproxy/v1/metrics", "/v1/metrics"},
      {"PUT", "/otelproxy/v1/logs", "/v1/logs"},
      {"DELETE", "/otelproxy/v1/logs", "/v1/logs"},
      // Decoded '?', '#' and line breaks in the captured path stay inside their segment.
      {"POST", "/otelproxy/v1/a%3Fb%23c%0D%0AX-Injected:%201",
       "/v1/a%3Fb%23c%0D%0AX-Injected%3A%201"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    size_t before = collector.requests().size();
    auto reply = request(port(), c.method, c.target, {}, c.method == "POST" ? "b" : "");
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, R"({"bad":"request"})");
    EXPECT_EQ(reply.header("content-type"), "application/json");
    auto received = collector.requests();
    ASSERT_EQ(received.size(), before + 1);
    const auto& got = received.back();
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.target, c.forwarded);
    EXPECT_FALSE(got.header("x-injected"));
  }
}

// Forwarded, a dot segment would be resolved by the client library and take the bearer token to
// a path outside the one the proxy serves; it is refused before anything is sent.
TEST_F(ProxyTest, DotSegmentsAreRefusedInEveryEncoding) {
  FakeCollector collector;
  collector.set_reply(200, "ok", {});
  point_at(collector.base_url());
  const std::string refused[] = {
      "/otelproxy/../../admin",    "/otelproxy/%2e%2e/%2e%2e/admin",
      "/otelproxy/..%2f..%2fx",    "/otelproxy/v1/./traces",
      "/otelproxy/v1/%2E",         "/otelproxy/%2E%2e",
      "/otelproxy/v1/..%5c..%5cx", "/otelproxy/.",
  };
  for (const std::string& target : refused) {
    for (std::string method : {"POST", "GET"}) {
      SCOPED_TRACE(method + " " + target);
      auto reply = request(port(), method, target, {}, method == "POST" ? "b" : "");
      EXPECT_EQ(reply.status, 400);
      EXPECT_EQ(reply.body, "");
    }
  }
  EXPECT_TRUE(collector.requests().empty());
  // Dots inside a segment are just characters.
  EXPECT_EQ(request(port(), "GET", "/otelproxy/v1/..traces").status, 200);
  ASSERT_EQ(collector.requests().size(), 1u);
  EXPECT_EQ(collector.requests()[0].target, "/v1/..traces");
}

TEST_F(ProxyTest, FailuresAnswerWithoutABodyAndWithoutLogging) {
  log::CaptureSink logs;
  // Unconfigured: 502 and no outbound call.
  FakeCollector collector;
  auto r = request(port(), "POST", "/otelproxy/v1/traces", {}, "x");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "");
  EXPECT_TRUE(collector.requests().empty());

  // Collector down.
  uint16_t dead_port;
  {
    FakeCollector gone;
    dead_port = gone.port();
  }
  point_at("http://127.0.0.1:" + std::to_string(dead_port));
  r = request(port(), "POST", "/otelproxy/v1/traces", {}, "x");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "");

  // Not a usable address.
  point_at("not a url");
  EXPECT_EQ(request(port(), "GET", "/otelproxy/v1/traces").status, 502);

  // A token that cannot be a header value.
  point_at(collector.base_url(), "bad\ntoken");
  r = request(port(), "POST", "/otelproxy/v1/traces", {}, "x");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "");
  EXPECT_TRUE(collector.requests().empty());

  for (const auto& rec : logs.records()) {
    EXPECT_NE(rec.target, "kestrin::api") << rec.message;
    EXPECT_EQ(rec.message.find("otelproxy"), std::string::npos) << rec.message;
  }
}

TEST_F(ProxyTest, StoppingTheServerCutsOffAnExchangeThatNeverAnswers) {
  // A collector that takes the connection and then never answers.
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor silent(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  point_at("http://127.0.0.1:" + std::to_string(silent.local_endpoint().port()));
  std::thread client([port = port()] {
    try {
      request(port, "POST", "/otelproxy/v1/traces", {}, "x");
    } catch (...) {
    }
  });
  boost::asio::ip::tcp::socket held(ioc);
  silent.accept(held);  // the proxied exchange is under way
  auto stopped = std::async(std::launch::async, [this] { backend_->stop(); });
  bool ended = stopped.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  held.close();  // a stop that missed the cut-off can end now, so a failure does not hang
  stopped.wait();
  EXPECT_TRUE(ended);
  backend_.reset();
  client.join();
}

TEST_F(ProxyTest, ACollectorThatNeverAnswersCannotTakeEveryWorker) {
  // Takes connections (the kernel completes them) and never answers.
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor silent(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  ProxyLimits limits;
  limits.upstream_timeout = std::chrono::seconds(120);  // longer than this test waits
  limits.max_exchanges = 8;
  point_at("http://127.0.0.1:" + std::to_string(silent.local_endpoint().port()),
           std::string(kToken), limits);

  // More proxied requests at once than the server has workers.
  constexpr int kClients = 20;
  std::atomic<int> refused{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&refused, port = port()] {
      try {
        if (request(port, "POST", "/otelproxy/v1/traces", {}, "x").status == 502) ++refused;
      } catch (...) {
      }
    });
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (refused.load() < kClients - 8 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(refused.load(), kClients - 8);

  // The other routes are still served while eight exchanges wait on the collector.
  auto saved = std::async(std::launch::async, [port = port()] {
    return request(port, "POST", "/api/ai-provider/save", {{"Content-Type", "application/json"}},
                   "{}")
        .status;
  });
  bool answered = saved.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  EXPECT_TRUE(answered);
  backend_.reset();  // cuts off the waiting exchanges, so a failure does not hang
  for (auto& c : clients) c.join();
  if (answered) {
    EXPECT_EQ(saved.get(), 200);
  }
}

// The backend's own start hands the proxy its limits.
TEST_F(BackendTest, AnExchangeThatNeverAnswersEndsAtTheTimeLimit) {
  // Span export is set up once per process; it stays off, so only the proxy uses the address.
  telemetry::init_telemetry({});
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor silent(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  config_.telemetry.collector_base_url =
      "http://127.0.0.1:" + std::to_string(silent.local_endpoint().port());
  config_.telemetry.collector_token = Secret(std::string(kToken));
  config_.otel_proxy.upstream_timeout = std::chrono::milliseconds(200);
  start();
  auto reply = std::async(std::launch::async, [port = port()] {
    return request(port, "POST", "/otelproxy/v1/traces", {}, "x");
  });
  // Well before the default limit: the configured one is the one in force.
  bool ended = reply.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  EXPECT_TRUE(ended);
  backend_.reset();
  if (ended) {
    auto r = reply.get();
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.body, "");
  } else {
    try {
      reply.get();
    } catch (...) {
    }
  }
}

}  // namespace
}  // namespace kestrin::api
