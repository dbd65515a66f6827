// The outbound HTTP client against a recording server: what goes out is exactly what was asked
// for, the answer's head comes back whole, and refusals happen before anything is sent.
#include "http_client/http_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/text.hpp"
#include "fakes/fake_http_server.hpp"
#include "platform/file.hpp"
#include "support/assert_ok.hpp"

namespace kestrin::http_client {
namespace {

// This process's descriptors of TCP connections to 127.0.0.1:`port` (its own end of them, not
// the server's), found through the kernel's table of connections.
std::vector<int> client_sockets_to(uint16_t port) {
  std::set<std::string> inodes;
  std::ifstream table("/proc/self/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    auto port_of = [](const std::string& address) {
      return static_cast<uint16_t>(std::stoul(address.substr(address.find(':') + 1), nullptr, 16));
    };
    if (port_of(remote) == port && port_of(local) != port) inodes.insert("socket:[" + inode + "]");
  }
  std::vector<int> fds;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (inodes.contains(std::filesystem::read_symlink(e.path(), ec).string())) {
      fds.push_back(std::stoi(e.path().filename().string()));
    }
  }
  return fds;
}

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

TEST(HttpClient, AHeaderThatWouldNotStayOneLineIsNeverSent) {
  fakes::FakeHttpServer server;
  HttpClient client;
  const std::string url = server.base_url() + "/x";
  const HttpHeaders refused[] = {
      {{"Authorization", "Bearer tok\r\nX-Injected: 1"}},
      {{"Authorization", "Bearer tok\n"}},
      {{"Authorization", "Bearer tok\r"}},
      {{"Authorization", std::string("Bearer t\0k", 10)}},
      {{"Authorization", "Bearer tok\x7F"}},
      {{"X-Ok", "fine"}, {"Cookie", "a=1\x01"}},
      {{"X-Evil\r\nX-Injected", "1"}},
      {{"Bad Name", "1"}},
      {{"Bad:Name", "1"}},
      {{"", "1"}},
  };
  for (const HttpHeaders& headers : refused) {
    auto r = client.post(url, headers, "body", {}, nullptr, nullptr);
    ASSERT_FALSE(r) << headers.back().first;
    EXPECT_EQ(r.error().kind, HttpFailure::Builder);
    EXPECT_FALSE(r.error().head_received);
    // The value is often a credential: the error names the header, never its value.
    EXPECT_EQ(r.error().display().find("tok"), std::string::npos) << r.error().display();
  }
  EXPECT_TRUE(server.requests().empty());

  // Tabs, non-ASCII bytes and empty values still go out as given.
  auto sent = client.post(url, {{"X-Tab", "a\tb"}, {"X-Utf8", "\xC3\xA9"}, {"X-Empty", ""}}, "", {},
                          nullptr, nullptr);
  ASSERT_OK(sent);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].header("X-Tab"), "a\tb");
  EXPECT_EQ(server.requests()[0].header("X-Utf8"), "\xC3\xA9");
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
  // The connection the client holds open is not inherited by a program this process execs.
  const std::vector<int> sockets = client_sockets_to(server.port());
  EXPECT_EQ(sockets.size(), 1u);
  for (int fd : sockets) EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << fd;
  stop.request_stop();
  caller.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, HttpFailure::Cancelled);
  EXPECT_FALSE(got.error().head_received);
}

TEST(HttpClient, RedirectsAreFollowedOnlyWithinTheLimitAndOnlyTheFinalHeadIsTheAnswer) {
  fakes::FakeHttpServer server;
  auto redirect = [&](std::string location) {
    return fakes::FakeReply::with_body(307, "moved", "text/plain",
                                       {{"Location", std::move(location)}, {"X-Hop", "1"}});
  };
  HttpRequest req;
  const std::string url = server.base_url() + "/start";
  req.url = url;
  req.body = "form";

  // Without a limit of its own a client never follows: the redirect is the answer.
  server.push(redirect("/next"));
  auto plain = HttpClient().fetch(req, {});
  ASSERT_OK(plain);
  EXPECT_EQ(plain->head.status, 307);
  EXPECT_EQ(server.request_count(), 1u);

  HttpClientSettings settings;
  settings.max_redirects = 2;
  HttpClient following(settings);
  server.push({redirect("/a"), redirect("/b"),
               fakes::FakeReply::with_body(200, "done", "text/plain", {{"X-Final", "yes"}})});
  std::vector<uint16_t> heads;
  std::string body;
  auto sent = following.send(
      req, {},
      [&](const HttpResponseHead& head) {
        heads.push_back(head.status);
        for (const auto& [k, v] : head.headers) EXPECT_NE(k, "X-Hop") << v;
      },
      [&](std::string_view bytes) {
        body.append(bytes);
        return true;
      });
  ASSERT_OK(sent);
  EXPECT_EQ(heads, std::vector<uint16_t>{200});
  EXPECT_EQ(body, "done");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[3].target, "/b");
  EXPECT_EQ(requests[3].body, "form");  // a 307 repeats the request

  // One redirect past the limit, and one to another scheme, fail without an answer.
  for (std::vector<fakes::FakeReply> script :
       {std::vector<fakes::FakeReply>{redirect("/1"), redirect("/2"), redirect("/3")},
        std::vector<fakes::FakeReply>{redirect("file:///etc/hostname")}}) {
    server.push(std::move(script));
    heads.clear();
    auto failed = following.send(
        req, {}, [&](const HttpResponseHead& head) { heads.push_back(head.status); }, nullptr);
    ASSERT_FALSE(failed);
    EXPECT_FALSE(failed.error().head_received) << failed.error().display();
    EXPECT_TRUE(heads.empty());
  }
}

}  // namespace
}  // namespace kestrin::http_client

namespace kestrin::http_client {
namespace {

// The inheritable sockets of this process but the server's own (its listener and its ends of
// the connections, bound to `port`).
std::vector<int> inheritable_client_sockets(uint16_t port) {
  std::vector<int> out;
  for (int fd : platform::inheritable_sockets()) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    const bool servers = ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
                         local.sin_family == AF_INET && ntohs(local.sin_port) == port;
    if (!servers) out.push_back(fd);
  }
  return out;
}

HttpRequest post_to(const std::string& url) {
  HttpRequest req;
  req.url = url;
  req.body = "{}";
  return req;
}

TEST(HttpClientPool, CallsReuseIdleConnectionsButNeverOneInUseOrOneAStopCut) {
  fakes::FakeHttpServer server;
  fakes::FakeReply streamed;
  streamed.chunked = true;
  streamed.pieces = {"one ", "two"};
  server.set_default_reply(streamed);
  const std::string url = server.base_url() + "/v1";
  const std::vector<int> inheritable_before = inheritable_client_sockets(server.port());
  HttpClient client;
  HttpClient copy = client;

  // One after another, from the client and its copy: one connection.
  for (HttpClient* c : {&client, &copy, &client}) ASSERT_OK(c->fetch(post_to(url), {}));
  for (const auto& r : server.requests()) EXPECT_EQ(r.connection, 1u);
  // What the client keeps open for reuse, its own wake-up sockets included, is not inherited by
  // a program this process execs.
  EXPECT_EQ(inheritable_client_sockets(server.port()), inheritable_before);

  // Two at once: each on a connection of its own, both kept for later calls.
  fakes::FakeReply held = streamed;
  held.stall = fakes::FakeReply::Stall::AfterPieces;
  server.push(held);
  std::stop_source stop;
  std::string cut_body;
  std::thread stalled([&] {
    auto r = client.send(post_to(url), stop.get_token(), nullptr, [&](std::string_view piece) {
      cut_body.append(piece);
      return true;
    });
    EXPECT_FALSE(r);
    EXPECT_EQ(r.error().kind, HttpFailure::Cancelled);
  });
  ASSERT_TRUE(server.wait_for_stalls(1));
  auto beside = copy.fetch(post_to(url), {});
  ASSERT_OK(beside);
  EXPECT_EQ(beside->body, "one two");
  const auto during = server.requests();
  ASSERT_EQ(during.size(), 5u);
  EXPECT_NE(during[3].connection, during[4].connection);

  // The stopped call's connection is closed, never handed to the next call half-read.
  stop.request_stop();
  stalled.join();
  EXPECT_EQ(cut_body, "one two");
  for (int i = 0; i < 3; ++i) {
    auto next = client.fetch(post_to(url), {});
    ASSERT_OK(next);
    EXPECT_EQ(next->body, "one two");
  }
  for (size_t i = 5; i < server.requests().size(); ++i) {
    EXPECT_NE(server.requests()[i].connection, during[3].connection);
  }
}

}  // namespace
}  // namespace kestrin::http_client
