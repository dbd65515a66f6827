// Answers whose body is given in pieces, through the real server: every framing a client can ask
// for carries the same bytes, a failure before the first piece is the answer while a later one
// leaves the body visibly unfinished, and a client that stops reading stops the pieces.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "http_server/server.hpp"
#include "support/assert_ok.hpp"
#include "support/http_client.hpp"

namespace kestrin::http_server {
namespace {

// Gives its script one item per call: a text is the next piece, a response the failure.
using Item = std::variant<std::string, Response>;

class ScriptedPieces final : public BodyPieces {
 public:
  ScriptedPieces(std::vector<Item> script, std::atomic<size_t>* asked = nullptr)
      : script_(std::move(script)), asked_(asked) {}

  std::expected<bool, Response> next(std::string& out, size_t) override {
    if (asked_) ++*asked_;
    if (next_ == script_.size()) return false;
    const Item& item = script_[next_++];
    if (const Response* failure = std::get_if<Response>(&item)) return std::unexpected(*failure);
    const std::string& piece = std::get<std::string>(item);
    if (piece == "throw") throw std::runtime_error("piece failed");
    out += piece;
    return next_ < script_.size();
  }

 private:
  std::vector<Item> script_;
  size_t next_ = 0;
  std::atomic<size_t>* asked_;
};

struct Case {
  std::string name;
  std::vector<Item> script;
};

std::string joined(const std::vector<Item>& script) {
  std::string all;
  for (const Item& i : script) all += std::get<std::string>(i);
  return all;
}

class BodyPiecesTest : public ::testing::Test {
 protected:
  void start(std::vector<Case> cases, ServerSettings s = {}) {
    cases_ = std::move(cases);
    Router r;
    r.add("GET", "/pieces/{name}", [this](Request& req) {
      for (const Case& c : cases_) {
        if (c.name != req.param("name")) continue;
        Response answer = Response::in_pieces(201, std::make_shared<ScriptedPieces>(c.script));
        answer.headers.add("content-type", "text/plain");
        return answer;
      }
      return Response::empty(404);
    });
    r.add("GET", "/stream", [this](Request&) {
      std::vector<Item> script(64, std::string(256u << 10, 'p'));
      return Response::in_pieces(200, std::make_shared<ScriptedPieces>(script, &asked_));
    });
    s.port = 0;
    auto started = HttpServer::start(s, std::move(r));
    ASSERT_OK(started);
    server_ = std::move(*started);
  }
  uint16_t port() const { return server_->port(); }

  std::vector<Case> cases_;
  std::atomic<size_t> asked_{0};
  std::unique_ptr<HttpServer> server_;
};

TEST_F(BodyPiecesTest, EveryFramingCarriesTheWholeBody) {
  start({
      {"none", {}},
      {"one", {std::string("abc")}},
      {"empty-between",
       {std::string(), std::string("a"), std::string(), std::string("b"), std::string()}},
      {"large", {std::string(300u << 10, 'x'), std::string("y"), std::string(70u << 10, 'z')}},
  });
  for (const Case& c : cases_) {
    SCOPED_TRACE(c.name);
    const std::string target = "/pieces/" + c.name;
    const std::string body = joined(c.script);

    auto chunked = test::request(port(), "GET", target);
    EXPECT_EQ(chunked.status, 201);
    EXPECT_EQ(chunked.header("transfer-encoding"), "chunked");
    EXPECT_EQ(chunked.header("content-type"), "text/plain");
    EXPECT_EQ(chunked.body, body);

    // HTTP/1.0 cannot read chunks: the pieces come gathered, with their length.
    auto old = test::raw_request(port(), "GET " + target + " HTTP/1.0\r\nHost: localhost\r\n\r\n");
    EXPECT_EQ(old.status, 201);
    EXPECT_EQ(old.header("content-length"), std::to_string(body.size()));
    EXPECT_EQ(old.body, body);

    std::string head = test::raw_bytes(
        port(), "HEAD " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(head.starts_with("HTTP/1.1 201")) << head;
    EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;
    EXPECT_EQ(head.find("\r\n\r\n"), head.size() - 4) << head;

    // The connection stays usable after the body's end.
    auto two =
        test::raw_exchange(port(),
                           "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n" + "GET " +
                               target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n",
                           2);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].body, body);
    EXPECT_EQ(two[1].body, body);
  }
}

TEST_F(BodyPiecesTest, AFailureAnswersBeforeTheFirstPieceAndCutsTheBodyAfterIt) {
  start({
      {"gone", {Response::error(404, "gone")}},
      {"throws", {std::string("throw")}},
      {"late-failure", {std::string("abc"), Response::error(500, "broken")}},
      {"late-throw", {std::string("abc"), std::string("throw")}},
  });
  auto gone = test::request(port(), "GET", "/pieces/gone");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, R"({"error":"gone"})");
  auto throws = test::request(port(), "GET", "/pieces/throws");
  EXPECT_EQ(throws.status, 500);
  EXPECT_EQ(throws.body, R"({"error":"Internal server error"})");

  for (const std::string name : {"late-failure", "late-throw"}) {
    SCOPED_TRACE(name);
    const std::string raw = "GET /pieces/" + name + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
    std::string bytes = test::raw_bytes(port(), raw);
    EXPECT_TRUE(bytes.starts_with("HTTP/1.1 201")) << bytes;
    EXPECT_TRUE(bytes.ends_with("3\r\nabc\r\n")) << bytes;  // no last chunk follows
    EXPECT_EQ(test::raw_request(port(), raw).status, 0);    // a client sees no whole answer
  }
}

// A client with a small receive buffer that has read the head and then stops: the server asks
// for no more pieces than the socket buffers can take, and the rest once the client reads on.
TEST_F(BodyPiecesTest, AClientThatStopsReadingStopsThePieces) {
  start({});
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string req = "GET /stream HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), 0), ssize_t(req.size()));
  char buf[64 << 10];
  ASSERT_GT(::recv(fd, buf, 16, 0), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // Whatever the kernel's buffers hold (a few megabytes at most), well short of the 64 pieces.
  EXPECT_LT(asked_.load(), 32u);

  size_t received = 16;
  while (true) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    received += static_cast<size_t>(n);
  }
  ::close(fd);
  EXPECT_GT(received, 64u * (256u << 10));
  EXPECT_EQ(asked_.load(), 64u);
}

}  // namespace
}  // namespace kestrin::http_server
