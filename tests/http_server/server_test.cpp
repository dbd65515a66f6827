/*
 * Starts real HTTP servers and checks over sockets what clients receive: host and origin checks,
 * routing, body limits, keep-alive and answers sent late. The fixture's SetUp registers the routes
 * and starts a server with them; a test then sends a request, through a helper or as raw bytes
 * where the exact wire form matters, and compares the reply. Some handlers leave traces in the
 * fixture's members, which a test reads once the reply has arrived. The tests on bind failure and
 * late answers start servers of their own, because they need another port or a single worker.
 */
#include "http_server/server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "support/assert_ok.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"

namespace kestrin::http_server {
namespace {

using test::HeaderList;
using test::raw_exchange;
using test::raw_request;
using test::request;

constexpr std::string_view kAllowed = "http://ui.allowed";

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Router r;
    r.add("GET", "/hello", [](Request&) { return Response::text(200, "hello body"); });
    // Prefixes the method, so a reply such as POST:hi shows which handler ran and what body it
    // got; the PUT route returns the bare body.
    r.add("POST", "/echo", [this](Request& req) {
      ++echo_calls_;
      return Response::text(200, req.method + ":" + std::string(req.body.view().value()));
    });
    r.add("PUT", "/echo",
          [](Request& req) { return Response::text(200, std::string(req.body.view().value())); });
    r.add("DELETE", "/echo", [](Request&) { return Response::empty(204); });
    r.add("PATCH", "/echo", [](Request&) { return Response::empty(204); });
    r.add("GET", "/items/{id}", [](Request& req) {
      std::string q = req.query_value("q").value_or("-");
      return Response::text(200, std::string(req.param("id")) + "|" + q);
    });
    // Reports how the body was delivered: memory or file, its size and a hash of the file's
    // content, with /differs added when the body's view and the file disagree. A 4000-byte upload
    // spooled to disk gives file/4000/ and the hash.
    r.add(
        "POST", "/upload",
        [this](Request& req) {
          // Path and permissions are recorded while the handler runs, because the file is gone by
          // the time the client has its reply.
          seen_file_ = req.body.file().value_or("");
          std::error_code ec;
          seen_perms_ = std::filesystem::status(seen_file_, ec).permissions();
          std::string content;
          if (req.body.file()) {
            std::ifstream in(*req.body.file(), std::ios::binary);
            content.assign(std::istreambuf_iterator<char>(in), {});
          }
          bool same = req.body.view().value() == content;
          return Response::text(200, std::string(req.body.in_memory() ? "memory" : "file") + "/" +
                                         std::to_string(req.body.size()) + "/" +
                                         std::to_string(std::hash<std::string>{}(content)) +
                                         (same ? "" : "/differs"));
        },
        RouteOptions{BodyMode::Streamed, Execution::Worker});
    r.add(
        "POST", "/ping",
        [](Request& req) {
          return Response::text(200, "pong" + std::string(req.body.view().value()));
        },
        RouteOptions{BodyMode::None, Execution::Worker});
    // The return type has to be spelled out: a lambda that only throws would be deduced to return
    // void, which is no Response.
    r.add("GET", "/throws", [](Request&) -> Response { throw std::runtime_error("boom"); });
    r.add("GET", "/no-content", [](Request&) { return Response::text(204, "stray body"); });
    r.add(kAnyMethod, "/any/{*rest}", [](Request& req) { return Response::text(200, req.method); });
    ServerSettings s;
    // Port 0 lets the system pick a free port, so test runs side by side do not collide; port()
    // tells which one it was.
    s.port = 0;
    s.allowed_origins = {std::string(kAllowed)};
    s.body_limit = 4096;
    s.spool_dir = spool_;
    auto started = HttpServer::start(s, std::move(r));
    ASSERT_OK(started);
    server_ = std::move(*started);
  }
  // Destroys the server while the members its handlers write to still exist. Members are destroyed
  // in reverse order of declaration, so without this echo_calls_, seen_file_ and seen_perms_ would
  // go before server_.
  void TearDown() override { server_.reset(); }
  uint16_t port() const { return server_->port(); }

  // Declared before spool_, which is initialised from it, and before server_, so the folder
  // outlives the server using it.
  test::TempDir spool_dir_{"http"};
  const std::filesystem::path spool_ = spool_dir_.path();
  std::unique_ptr<HttpServer> server_;
  std::atomic<int> echo_calls_{0};
  std::filesystem::path seen_file_;
  std::filesystem::perms seen_perms_ = std::filesystem::perms::unknown;
};

// The Host has to be a loopback name or address as a whole, in either letter case, with an
// optional port from 1 to 65535. The rows probe the edges: 127.0.0.1.evil.example only begins like
// a loopback address, and "localhost:" has a colon but no digits. With a good Host, the Origin
// then decides whether a method that may change state gets through.
TEST_F(ServerTest, HostAndOriginChecks) {
  struct Case {
    std::string method, host, origin;
    int status;
  };
  const std::string p = ":1234";
  const Case cases[] = {
      {"GET", "127.0.0.1" + p, "", 200},
      {"GET", "localhost", "", 200},
      {"GET", "LOCALHOST:80", "", 200},
      {"GET", "[::1]" + p, "", 200},
      {"GET", "evil.example", "", 403},
      {"GET", "127.0.0.1.evil.example", "", 403},
      {"GET", "localhost:", "", 403},
      {"GET", "localhost:80x", "", 403},
      {"GET", "[::1]x", "", 403},
      {"GET", "localhost:0", "", 403},
      {"GET", "localhost:65536", "", 403},
      {"GET", "127.0.0.1:99999999999", "", 403},
      {"GET", "[::1]:65535", "", 200},
      {"OPTIONS", "evil.example", "", 403},
      // GET keeps working from any origin; the CORS layer just withholds the allow header.
      {"GET", "127.0.0.1", "http://evil.example", 200},
      {"POST", "127.0.0.1", "http://evil.example", 403},
      {"PUT", "127.0.0.1", "http://evil.example", 403},
      {"PATCH", "127.0.0.1", "http://evil.example", 403},
      {"DELETE", "127.0.0.1", "http://evil.example", 403},
      {"POST", "127.0.0.1", std::string(kAllowed), 200},
      {"POST", "127.0.0.1", "", 200},
      {"DELETE", "localhost", "", 204},
      {"OPTIONS", "127.0.0.1", "http://evil.example", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " host=" + c.host + " origin=" + c.origin);
    HeaderList h = {{"Host", c.host}};
    if (!c.origin.empty()) h.emplace_back("Origin", c.origin);
    // /echo has no GET route, so GET goes to /hello. The accepted OPTIONS row gets its 200 from
    // the CORS layer, since /echo has no OPTIONS route either.
    std::string target = c.method == "GET" ? "/hello" : "/echo";
    auto reply = request(port(), c.method, target, h, c.method == "POST" ? "x" : "");
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(reply.header("content-type").value_or(""), "application/json");
      EXPECT_TRUE(reply.body.starts_with("{\"error\":")) << reply.body;
    }
  }
  // A request without any Host header is not a loopback request either.
  auto reply = raw_request(port(), "GET /hello HTTP/1.0\r\n\r\n");
  // HTTP/1.0 permits a request without Host, so this one is well-formed and it is the host check
  // that answers, with 403 and not 400.
  EXPECT_EQ(reply.status, 403);
  EXPECT_EQ(echo_calls_.load(), 2);  // only the two accepted POSTs reached the handler

  // Two Host headers, whichever comes first, are refused: one could be checked, the other used.
  for (std::string hosts :
       {"Host: localhost\r\nHost: evil.example\r\n", "Host: evil.example\r\nHost: localhost\r\n"}) {
    auto two = raw_request(port(), "GET /hello HTTP/1.1\r\n" + hosts + "\r\n");
    EXPECT_EQ(two.status, 400) << hosts;
  }
}

// From a foreign origin only GET, HEAD and OPTIONS pass: every other method, whatever its
// spelling, might change state.
TEST_F(ServerTest, ForeignOriginsMayOnlyRead) {
  struct Case {
    std::string method;
    int status;
  };
  // Method names are case-sensitive, so "get" is not GET and is refused. PROPFIND is refused
  // although it only reads, because the rule is a short list of allowed methods and not a list of
  // forbidden ones.
  const Case cases[] = {{"GET", 200},      {"HEAD", 200},  {"post", 403}, {"Delete", 403},
                        {"PROPFIND", 403}, {"MKCOL", 403}, {"get", 403},  {"PURGE", 403}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    auto foreign = raw_request(port(),
                               c.method +
                                   " /any/x HTTP/1.1\r\nHost: localhost\r\n"
                                   "Origin: http://evil.example\r\n\r\n",
                               c.method == "HEAD");
    EXPECT_EQ(foreign.status, c.status);
    // From the allowed origin, or without any, every method reaches the route.
    for (std::string origin : {"Origin: " + std::string(kAllowed) + "\r\n", std::string()}) {
      auto own = raw_request(port(),
                             c.method + " /any/x HTTP/1.1\r\nHost: localhost\r\n" + origin + "\r\n",
                             c.method == "HEAD");
      EXPECT_EQ(own.status, 200) << origin;
    }
  }
}

TEST_F(ServerTest, CrossOriginHeaders) {
  // Preflight on a known and an unknown path: answered by the layer itself.
  for (std::string path : {"/echo", "/not/a/route"}) {
    SCOPED_TRACE(path);
    auto r = request(port(), "OPTIONS", path,
                     {{"Origin", std::string(kAllowed)},
                      {"Access-Control-Request-Method", "POST"},
                      {"Access-Control-Request-Headers", "content-type,x-user-id"}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
    // The origin is echoed by name: browsers reject a * here when credentials are allowed, as they
    // are below.
    EXPECT_EQ(r.header("access-control-allow-origin"), kAllowed);
    EXPECT_EQ(r.header("access-control-allow-methods"), "POST");
    EXPECT_EQ(r.header("access-control-allow-headers"), "content-type,x-user-id");
    EXPECT_EQ(r.header("access-control-allow-credentials"), "true");
    EXPECT_FALSE(r.header("access-control-max-age"));
    EXPECT_FALSE(r.header("access-control-allow-private-network"));
  }
  EXPECT_EQ(echo_calls_.load(), 0);

  auto allowed = request(port(), "GET", "/hello", {{"Origin", std::string(kAllowed)}});
  EXPECT_EQ(allowed.header("access-control-allow-origin"), kAllowed);
  auto other = request(port(), "GET", "/hello", {{"Origin", "http://other"}});
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(other.body, "hello body");
  // The server still sends the body; without this header it is the browser that keeps it from the
  // page.
  EXPECT_FALSE(other.header("access-control-allow-origin"));
  auto none = request(port(), "GET", "/nowhere");
  EXPECT_EQ(none.status, 404);
  EXPECT_FALSE(none.header("access-control-allow-origin"));
  // The 404 carries the layer's headers too, so the layer also covers the router's own answers.
  // Vary tells caches that the reply depends on these request headers.
  EXPECT_EQ(none.header("access-control-allow-credentials"), "true");
  EXPECT_EQ(none.header("vary"),
            "origin, access-control-request-method, access-control-request-headers");
  EXPECT_FALSE(none.header("access-control-expose-headers"));
}

TEST_F(ServerTest, RouterAnswers) {
  auto missing = request(port(), "GET", "/hello/");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "");

  auto wrong = request(port(), "DELETE", "/hello");
  EXPECT_EQ(wrong.status, 405);
  // Allow names HEAD although SetUp registers only GET for this path: a GET route answers HEAD as
  // well.
  EXPECT_EQ(wrong.header("allow"), "GET,HEAD");
  EXPECT_EQ(wrong.body, "");

  auto head = request(port(), "HEAD", "/hello");
  EXPECT_EQ(head.status, 200);
  // The length is that of the GET body, "hello body", which has 10 bytes, though none of them are
  // sent.
  EXPECT_EQ(head.header("content-length"), "10");
  EXPECT_EQ(head.body, "");

  auto params = request(port(), "GET", "/items/a%20b?q=x+y&q=last");
  // %20 in the path is decoded to a space, and of the repeated q the last value wins, so x+y does
  // not appear.
  EXPECT_EQ(params.body, "a b|last");

  auto failed = request(port(), "GET", "/throws");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, R"({"error":"Internal server error"})");

  // A 204 never carries a body, even when a handler gives one; the server goes on serving.
  auto no_content = request(port(), "GET", "/no-content");
  EXPECT_EQ(no_content.status, 204);
  EXPECT_EQ(no_content.body, "");
  EXPECT_EQ(request(port(), "GET", "/hello").status, 200);
}

// Whatever answers a HEAD request, only the head goes out: the answer ends at its blank line.
TEST_F(ServerTest, HeadAnswersCarryNoBody) {
  const std::string cases[] = {"/hello", "/any/x"};
  for (const std::string& target : cases) {
    SCOPED_TRACE(target);
    // Raw bytes are read because a parsing client could hide stray body bytes after the head.
    // Connection: close ends the stream, so the last bytes seen are the last bytes sent.
    std::string bytes = test::raw_bytes(
        port(), "HEAD " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(bytes.starts_with("HTTP/1.1 200")) << bytes;
    EXPECT_TRUE(bytes.ends_with("\r\n\r\n")) << bytes;
  }
  // A refusal has a JSON body for other methods; for HEAD that body must be left out too.
  std::string refused = test::raw_bytes(
      port(), "HEAD /hello HTTP/1.1\r\nHost: evil.example\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 403")) << refused;
  EXPECT_TRUE(refused.ends_with("\r\n\r\n")) << refused;
}

TEST_F(ServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  // The requests follow one another without a gap: Content-Length 2 tells the server that the body
  // ends after "hi" and that the next byte starts a new request. Replies must come in the order of
  // the requests.
  std::string three =
      "GET /hello HTTP/1.1\r\nHost: localhost\r\n\r\n"
      "POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2\r\n\r\nhi"
      "GET /items/7 HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  auto replies = test::raw_exchange(port(), three, 3);
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0].body, "hello body");
  EXPECT_EQ(replies[1].body, "POST:hi");
  EXPECT_EQ(replies[2].body, "7|-");
}

TEST_F(ServerTest, BodyLimit) {
  std::string at_limit(4096, 'a');
  EXPECT_EQ(request(port(), "POST", "/echo", {}, at_limit).status, 200);
  EXPECT_EQ(echo_calls_.load(), 1);

  // Declared too large: refused from the head alone, nothing of the body is read.
  auto declared = raw_request(port(),
                              "POST /echo HTTP/1.1\r\nHost: localhost\r\n"
                              "Content-Length: 4097\r\n\r\n");
  EXPECT_EQ(declared.status, 413);
  EXPECT_EQ(declared.header("access-control-allow-credentials"), "true");

  // Chunked: refused once the chunks cross the limit.
  std::string chunked =
      "POST /echo HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Chunk sizes are hexadecimal: 400 is 1024 bytes. Four chunks make 4096, exactly the limit, and
  // the fifth crosses it.
  for (int i = 0; i < 5; ++i) chunked += "400\r\n" + std::string(1024, 'b') + "\r\n";
  chunked += "0\r\n\r\n";
  EXPECT_EQ(raw_request(port(), chunked).status, 413);

  // A streamed route has the same limit.
  EXPECT_EQ(request(port(), "POST", "/upload", {}, std::string(5000, 'c')).status, 413);
  EXPECT_EQ(echo_calls_.load(), 1);
}

// A body the parser refuses gets an answer before the connection closes.
TEST_F(ServerTest, MalformedChunkedBodiesAreAnswered400) {
  // Each breaks the chunk framing in another way. The last size has 18 hexadecimal digits, which
  // is 72 bits.
  const std::string bodies[] = {
      "zz\r\nabc\r\n0\r\n\r\n",         // not a chunk size
      "3\r\nabcXY\r\n0\r\n\r\n",        // no line end after the chunk's data
      "3;\x01\r\nabc\r\n0\r\n\r\n",     // a control byte in a chunk extension
      "ffffffffffffffffff\r\nabc\r\n",  // a size past 64 bits
  };
  // /ping hands its handler no body, but the server still has to parse the chunks to find where
  // the body ends, so it must notice the same faults.
  for (std::string path : {"/echo", "/ping"}) {
    for (const std::string& body : bodies) {
      SCOPED_TRACE(path + " " + body);
      std::string bytes = test::raw_bytes(port(), "POST " + path +
                                                      " HTTP/1.1\r\nHost: localhost\r\n"
                                                      "Transfer-Encoding: chunked\r\n\r\n" +
                                                      body);
      EXPECT_TRUE(bytes.starts_with("HTTP/1.1 400")) << bytes;
      // With the framing broken, the start of a next request cannot be found, so the connection
      // cannot be reused.
      EXPECT_NE(bytes.find("Connection: close"), std::string::npos) << bytes;
    }
  }
  EXPECT_EQ(echo_calls_.load(), 0);
}

TEST_F(ServerTest, ARouteThatReadsNoBodyIsNotRefusedForItsSize) {
  std::string big(5000, 'd');
  auto reply = request(port(), "POST", "/ping", {}, big);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "pong");  // the body was dropped, not handed over

  // Chunked, past the limit; the dropped body leaves the connection usable for the next request.
  std::string raw = "POST /ping HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 5; ++i) raw += "400\r\n" + std::string(1024, 'e') + "\r\n";
  // The GET follows the last chunk directly. It is understood only if the server has read and
  // dropped the 5120 body bytes up to the closing chunk.
  raw += "0\r\n\r\nGET /hello HTTP/1.1\r\nHost: localhost\r\n\r\n";
  auto replies = raw_exchange(port(), raw, 2);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].status, 200);
  EXPECT_EQ(replies[0].body, "pong");
  EXPECT_EQ(replies[1].status, 200);
  EXPECT_EQ(replies[1].body, "hello body");
}

TEST_F(ServerTest, StreamedBodyArrivesAsAFileThatIsRemovedAfterwards) {
  std::string body;
  for (int i = 0; i < 4000; ++i) body += static_cast<char>('a' + i % 26);
  auto reply = request(port(), "POST", "/upload", {}, body);
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "file/4000/" + std::to_string(std::hash<std::string>{}(body)));
  EXPECT_EQ(seen_file_.parent_path(), spool_);
  // The spool sits in a folder other users can list; only this user may read the upload.
  EXPECT_EQ(seen_perms_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_FALSE(std::filesystem::exists(seen_file_));
}

TEST_F(ServerTest, ExpectContinueIsAnsweredBeforeTheBody) {
  std::string raw =
      "POST /echo HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue\r\n"
      "Content-Length: 3\r\nConnection: close\r\n\r\nabc";
  auto replies = test::raw_exchange(port(), raw, 2);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].status, 100);
  EXPECT_EQ(replies[1].status, 200);
  EXPECT_EQ(replies[1].body, "POST:abc");
}

TEST(HttpServerStart, BindFailureIsReturned) {
  ServerSettings s;
  s.port = 0;
  auto first = HttpServer::start(s, Router());
  ASSERT_TRUE(first);
  // Port 0 would find another free port and succeed, so the second server is given the real port
  // of the first, which is still listening.
  s.port = (*first)->port();
  auto second = HttpServer::start(s, Router());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, ServerError::Kind::Bind);
  EXPECT_FALSE(second.error().display().empty());
}

}  // namespace
}  // namespace kestrin::http_server

namespace kestrin::http_server {
namespace {

// Handlers that answer later: the answer may come before the handler returns, from another
// thread while no worker is held, never (a 500 once it is dropped), or after the server stopped.
TEST(LaterAnswers, ComeFromAnyThreadAndNeverLeaveAClientWaiting) {
  std::mutex mu;
  std::vector<LaterAnswer> parked;
  Router r;
  r.add("GET", "/early", [](Request&) {
    LaterAnswer a;
    // The response is tied to the answer while the handler still holds it; in /parked the answer
    // is moved away right after.
    Response later = Response::later(a);
    a.send(Response::text(200, "early"));
    return later;
  });
  r.add("GET", "/dropped", [](Request&) {
    LaterAnswer a;
    return Response::later(a);
  });
  r.add("GET", "/parked", [&](Request&) {
    LaterAnswer a;
    Response later = Response::later(a);
    std::lock_guard lock(mu);
    parked.push_back(std::move(a));
    return later;
  });
  r.add("GET", "/plain", [](Request&) { return Response::text(200, "plain"); });
  ServerSettings settings;
  settings.port = 0;
  // With one worker, a parked request that held it would block the second /parked and the /plain
  // request.
  settings.worker_threads = 1;
  auto server = HttpServer::start(settings, std::move(r));
  ASSERT_OK(server);
  const uint16_t port = (*server)->port();

  EXPECT_EQ(request(port, "GET", "/early").body, "early");
  auto dropped = request(port, "GET", "/dropped");
  EXPECT_EQ(dropped.status, 500);
  EXPECT_EQ(dropped.body, R"({"error":"Internal server error"})");

  // Two answers wait while the one worker goes on serving.
  std::vector<std::thread> clients;
  std::vector<test::HttpReply> replies(2);
  for (int i = 0; i < 2; ++i) {
    clients.emplace_back([&, i] { replies[i] = request(port, "GET", "/parked"); });
  }
  for (int i = 0; i < 500; ++i) {
    std::lock_guard lock(mu);
    if (parked.size() == 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(request(port, "GET", "/plain").body, "plain");
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(parked.size(), 2u);
    // The answer is moved into a thread the server did not start, to show that send is not tied to
    // a handler's thread.
    std::thread([a = std::move(parked[0])]() mutable {
      a.send(Response::text(201, "later"));
    }).join();
    parked[1].send(Response::text(202, "second"));
    // An answer counts once: the second send has no effect, and the client sees 202.
    parked[1].send(Response::text(203, "ignored"));
  }
  for (auto& c : clients) c.join();
  // Which client was parked first depends on timing, so the replies are ordered by status before
  // comparing: 201, then 202.
  std::sort(replies.begin(), replies.end(),
            [](const auto& a, const auto& b) { return a.status < b.status; });
  EXPECT_EQ(replies[0].status, 201);
  EXPECT_EQ(replies[0].body, "later");
  EXPECT_EQ(replies[1].status, 202);

  // An answer still parked when the server stops goes nowhere; its client is let go.
  std::thread last([&] { replies[0] = request(port, "GET", "/parked"); });
  for (int i = 0; i < 500; ++i) {
    std::lock_guard lock(mu);
    if (parked.size() == 3) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  (*server)->stop();
  // Returns only if stop let the waiting client go; otherwise the test would hang here.
  last.join();
  server->reset();
  std::lock_guard lock(mu);
  ASSERT_EQ(parked.size(), 3u);
  // The answer outlives the server object, which reset has destroyed; sending must then do
  // nothing.
  parked[2].send(Response::text(200, "too late"));
}

}  // namespace
}  // namespace kestrin::http_server
