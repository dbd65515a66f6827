#include <gtest/gtest.h>

#include <thread>

#include "backend_fixture.hpp"
#include "http_server/websocket.hpp"
#include "preview_ws/preview_ws.hpp"
#include "support/http_client.hpp"
#include "support/ws_client.hpp"

namespace kestrin::api {
namespace {

using kestrin::test::HeaderList;
using kestrin::test::WsClient;

constexpr std::string_view kOrigin = "http://ui.local";
// Reads return as soon as a message or the close arrives; the bound only matters when one never
// does.
constexpr std::chrono::seconds kWait(30);

class WsTest : public BackendTest {
 protected:
  void SetUp() override {
    config_.allowed_origins = {std::string(kOrigin)};
    config_.server.websocket.max_message = 1024;
    start();
  }
  void TearDown() override {
    auto list = backend_->runtime().preview_sockets;
    backend_->stop();
    EXPECT_EQ(list->count(), 0u);  // the server's end drops every registration
    backend_.reset();
    EXPECT_EQ(preview_ws::preview_connection_count(), 0u);  // and the list leaves with it
  }

  kestrin::test::HttpReply handshake(const HeaderList& headers, std::string method = "GET") {
    std::string raw = method + " /ws HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& [k, v] : headers) raw += k + ": " + v + "\r\n";
    raw += "\r\n";
    return kestrin::test::raw_request(port(), raw, method == "HEAD");
  }
};

TEST_F(WsTest, HandshakeRefusalsInCheckOrder) {
  const HeaderList good = {{"Connection", "Upgrade"},
                           {"Upgrade", "websocket"},
                           {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                           {"Sec-WebSocket-Version", "13"}};
  auto without = [&](std::string_view name) {
    HeaderList h;
    for (const auto& kv : good) {
      if (kv.first != name) h.push_back(kv);
    }
    return h;
  };
  auto with = [&](std::string_view name, std::string value) {
    HeaderList h = without(name);
    h.emplace_back(std::string(name), std::move(value));
    return h;
  };
  struct Case {
    std::string what;
    HeaderList headers;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"no headers at all", {}, 400, "Connection header did not include 'upgrade'"},
      {"no Connection", without("Connection"), 400, "Connection header did not include 'upgrade'"},
      {"Upgrade h2c", with("Upgrade", "h2c"), 400, "`Upgrade` header did not include 'websocket'"},
      {"no key", without("Sec-WebSocket-Key"), 400, "`Sec-WebSocket-Key` header missing"},
      {"version 8", with("Sec-WebSocket-Version", "8"), 400,
       "`Sec-WebSocket-Version` header did not include '13'"},
      {"disallowed origin", with("Origin", "http://evil.example"), 403,
       R"({"error":"Origin not allowed"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = handshake(c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
  EXPECT_EQ(handshake(good, "POST").status, 405);  // the router's own refusal
  EXPECT_EQ(handshake(good, "POST").header("allow"), "GET,HEAD");
  auto head = handshake(good, "HEAD");
  EXPECT_EQ(head.status, 405);
  EXPECT_EQ(head.header("content-length"),
            std::to_string(std::string_view("Request method must be `GET`").size()));
  EXPECT_EQ(preview_ws::preview_connection_count(), 0u);
}

// The raw handshakes show the answer exactly as sent. Their clients close at once, so they stay
// out of the broadcast test: a registration that lags behind its client's close would skew the
// connection count there.
TEST_F(WsTest, AcceptAnswer) {
  auto hs = handshake({{"Connection", "keep-alive, Upgrade"},
                       {"Upgrade", "WebSocket"},
                       {"Origin", std::string(kOrigin)},
                       {"Sec-WebSocket-Protocol", "chat"},
                       {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                       {"Sec-WebSocket-Version", "13"}});
  EXPECT_EQ(hs.status, 101);
  EXPECT_EQ(hs.header("sec-websocket-accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_EQ(hs.header("upgrade"), "websocket");
  EXPECT_FALSE(hs.header("sec-websocket-protocol"));
  EXPECT_EQ(hs.header("access-control-allow-origin"), kOrigin);
  EXPECT_EQ(hs.header("access-control-allow-credentials"), "true");
  EXPECT_EQ(hs.header("server"), "kestrin");

  // A key of any length is answered with the accept value computed from it.
  const std::string long_key(40, 'k');
  auto long_hs = handshake({{"Connection", "Upgrade"},
                            {"Upgrade", "websocket"},
                            {"Sec-WebSocket-Key", long_key},
                            {"Sec-WebSocket-Version", "13"}});
  EXPECT_EQ(long_hs.status, 101);
  EXPECT_EQ(long_hs.header("sec-websocket-accept"), http_server::websocket_accept_value(long_key));
}

TEST_F(WsTest, BroadcastReachesEveryClient) {
  auto a = WsClient::connect(
      port(), {{"Connection", "keep-alive, Upgrade"}, {"Origin", std::string(kOrigin)}});
  ASSERT_TRUE(a);
  auto b = WsClient::connect(port());
  ASSERT_TRUE(b);
  ASSERT_TRUE(wait_for_connections(2));

  preview_ws::broadcast_preview_message(R"({"type":"preview","n":1})");
  preview_ws::broadcast_preview_message("second");
  for (WsClient* c : {a.get(), b.get()}) {
    EXPECT_EQ(c->read_text(kWait), R"({"type":"preview","n":1})");
    EXPECT_EQ(c->read_text(kWait), "second");
  }
  b.reset();  // a client going away leaves the list
  ASSERT_TRUE(wait_for_connections(1));
  preview_ws::broadcast_preview_message("third");
  EXPECT_EQ(a->read_text(kWait), "third");
}

TEST_F(WsTest, MessageOverTheLimitEndsOnlyThatConnection) {
  auto big = WsClient::connect(port());
  auto other = WsClient::connect(port());
  ASSERT_TRUE(big && other);
  ASSERT_TRUE(wait_for_connections(2));
  ASSERT_TRUE(big->send_text(std::string(1025, 'x')));
  EXPECT_FALSE(big->read_text(kWait));
  EXPECT_TRUE(big->closed());
  ASSERT_TRUE(wait_for_connections(1));
  EXPECT_TRUE(other->send_text(std::string(1024, 'y')));  // at the limit: fine
  preview_ws::broadcast_preview_message("still here");
  EXPECT_EQ(other->read_text(kWait), "still here");
}

// A read that times out is no end of the connection: it returns none within about its limit, the
// next message still arrives whole, and the client leaves at once when it is dropped.
TEST_F(WsTest, AReadThatTimesOutLeavesTheConnectionUsable) {
  auto c = WsClient::connect(port());
  ASSERT_TRUE(c);
  ASSERT_TRUE(wait_for_connections(1));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(c->read_text(std::chrono::milliseconds(100)));
  EXPECT_LT(std::chrono::steady_clock::now() - started, kWait);
  EXPECT_FALSE(c->closed());
  preview_ws::broadcast_preview_message("after the time-out");
  EXPECT_EQ(c->read_text(kWait), "after the time-out");
  EXPECT_FALSE(c->read_text(std::chrono::milliseconds(100)));
  c.reset();
  EXPECT_TRUE(wait_for_connections(0));
}

}  // namespace
}  // namespace kestrin::api
