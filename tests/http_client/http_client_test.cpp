// The outbound HTTP client against a recording server: what goes out is exactly what was asked
// for, the answer's head comes back whole, and refusals happen before anything is sent.
#include "http_client/http_client.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "common/text.hpp"
#include "fakes/fake_http_server.hpp"
#include "support/assert_ok.hpp"

namespace kestrin::http_client {
namespace {

TEST(HttpClient, SendsExactlyTheGivenMethodHeadersAndBody) {
  fakes::FakeHttpServer server;
  server.set_default_reply(fakes::FakeReply::with_body(
      201, "made", "", {{"X-Answer", "yes"}, {"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}}));
  HttpClient client;
  struct Case {
    std::string_view method;
    std::string body;
    std::string received_body;
  };
  const Case cases[] = {{"PUT", "payload", "payload"}, {"GET", "", ""}, {"HEAD", "", ""}};
  for (const Case& c : cases) {
    HttpRequest req;
    req.method = c.method;
    const std::string url = server.base_url() + "/p/q?x=1";
    req.url = url;
    req.headers = {{"X-Empty", ""}, {"X-Trace", "t 1"}};
    req.body = c.body;
    auto got = client.fetch(req, {});
    ASSERT_OK(got);
    EXPECT_EQ(got->head.status, 201);
    EXPECT_EQ(got->body, c.method == "HEAD" ? "" : "made");
    std::vector<std::string> cookies;
    for (const auto& [k, v] : got->head.headers) {
      if (k == "X-Answer") {
        EXPECT_EQ(v, "yes");
      }
      if (k == "Set-Cookie") cookies.push_back(v);
    }
    EXPECT_EQ(cookies, (std::vector<std::string>{"a=1", "b=2"}));

    const fakes::RecordedRequest r = server.requests().back();
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.target, "/p/q?x=1");
    EXPECT_EQ(r.body, c.received_body);
    EXPECT_EQ(r.header("X-Empty"), "");
    EXPECT_EQ(r.header("X-Trace"), "t 1");
    // Nothing of the client's own beyond Host and the body's framing.
    for (const auto& [k, v] : r.headers) {
      EXPECT_TRUE(k == "X-Empty" || k == "X-Trace" || ascii_iequals(k, "host") ||
                  ascii_iequals(k, "content-length"))
          << c.method << " sent " << k << ": " << v;
    }
  }
}

TEST(HttpClient, RefusesOtherSchemesAndStoppedCallsBeforeSending) {
  fakes::FakeHttpServer server;
  HttpClient client;
  std::vector<std::string> urls = {"ftp://127.0.0.1/x", "file:///etc/hostname", "no-scheme"};
  for (const std::string& url : urls) {
    auto r = client.post(url, {}, "", {}, nullptr, nullptr);
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().kind, HttpFailure::Builder) << url;
    EXPECT_TRUE(r.error().summary().starts_with("builder error")) << r.error().summary();
  }
  std::stop_source stop;
  stop.request_stop();
  auto r = client.post(server.base_url() + "/", {}, "", stop.get_token(), nullptr, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, HttpFailure::Cancelled);
  EXPECT_EQ(r.error().display(), "request cancelled for url (" + server.base_url() + "/)");
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, AStopCutsOffAnExchangeThatNeverAnswers) {
  fakes::FakeHttpServer server;
  fakes::FakeReply stalled;
  stalled.stall = fakes::FakeReply::Stall::BeforeHead;
  server.push(stalled);
  HttpClient client;  // no time-out of its own: only the stop can end the wait
  std::stop_source stop;
  std::expected<HttpResponse, HttpError> got;
  std::thread caller([&] {
    HttpRequest req;
    const std::string url = server.base_url() + "/slow";
    req.url = url;
    got = client.fetch(req, stop.get_token());
  });
  ASSERT_TRUE(server.wait_for_stalls(1));
  stop.request_stop();
  caller.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, HttpFailure::Cancelled);
  EXPECT_FALSE(got.error().head_received);
}

}  // namespace
}  // namespace kestrin::http_client
