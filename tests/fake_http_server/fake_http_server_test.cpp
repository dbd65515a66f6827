// The core of the outside-service fakes, seen from a raw client: what each scripted reply puts
// on the wire, what is recorded, and that stopping ends every connection, stalled ones included.
#include "fakes/fake_http_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.hpp"

namespace kestrin::fakes {
namespace {

using namespace std::chrono_literals;

// Generous: every wait ends as soon as its event happens; only a hung server waits this long.
constexpr auto kLimit = 60s;

// "Connection: close" has the server end the connection after its reply, so the client's read
// finishes without a stop.
std::string get(std::string_view target = "/x") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
}

// Replies are handed out in the order they were pushed, so the requests must follow the order of
// the table, one at a time.
TEST(FakeHttpServer, PutsEachReplyShapeOnTheWire) {
  FakeReply chunked;
  chunked.content_type = "text/event-stream";
  chunked.chunked = true;
  // The empty piece must not reach the wire: a chunk of length zero ends a chunked body, and "cd"
  // would be lost.
  chunked.pieces = {"ab", "", "cd"};
  // A cut reply announces one byte more than it sends, 8 for the 7 of "partial", so a client sees
  // the body end too early.
  FakeReply cut = FakeReply::with_body(200, "partial");
  cut.cut = true;
  // The length is the sum of the pieces, 3 here, and is sent ahead of them although they go out
  // one by one.
  FakeReply slow = FakeReply::with_body(200, "");
  slow.pieces = {"1", "2", "3"};
  slow.piece_delay = 20ms;
  struct Case {
    const char* name;
    FakeReply reply;
    std::string bytes;
  };
  const Case cases[] = {
      {"body", FakeReply::with_body(404, "gone", "text/plain", {{"X-A", "1"}, {"X-B", "2"}}),
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nX-A: 1\r\nX-B: 2\r\n"
       "Content-Length: 4\r\nConnection: close\r\n\r\ngone"},
      {"chunked", chunked,
       "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n"
       "Connection: close\r\n\r\n2\r\nab\r\n2\r\ncd\r\n0\r\n\r\n"},
      {"cut", cut, "HTTP/1.1 200 OK\r\nContent-Length: 8\r\nConnection: close\r\n\r\npartial"},
      {"slow", slow, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\n123"},
      {"dropped", FakeReply::dropped(), ""},
  };
  FakeHttpServer server;
  for (const auto& c : cases) server.push(c.reply);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(test::raw_bytes(server.port(), get()), c.bytes);
  }
  // The script is used up: the default reply answers.
  EXPECT_EQ(test::request(server.port(), "GET", "/").status, 500);
}

TEST(FakeHttpServer, RecordsRequestsWithTheirConnection) {
  FakeHttpServer server;
  // Both requests are in one string, so only the Content-Length of 3 tells the server where "abc"
  // ends and "GET /b" begins.
  const std::string two =
      "POST /a?q=1 HTTP/1.1\r\nHost: h\r\nX-Twice: 1\r\nx-twice: 2\r\nContent-Length: 3\r\n\r\n"
      "abc"
      "GET /b HTTP/1.1\r\nHost: h\r\n\r\n";
  EXPECT_EQ(test::raw_exchange(server.port(), two, 2).size(), 2u);
  // Sent after the exchange above has returned, which fixes its place as the third record.
  test::request(server.port(), "DELETE", "/c");
  ASSERT_TRUE(server.wait_for_requests(3, kLimit));

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/a?q=1");
  EXPECT_EQ(seen[0].body, "abc");
  // Names match in any case. With a repeated header, header() gives the first value and
  // header_all() gives them all in the order they came.
  EXPECT_EQ(seen[0].header("X-TWICE"), "1");
  EXPECT_EQ(seen[0].header_all("x-twice"), (std::vector<std::string>{"1", "2"}));
  // A header that is absent is nullopt, which keeps it apart from one with an empty value.
  EXPECT_EQ(seen[0].header("missing"), std::nullopt);
  EXPECT_EQ(seen[1].target, "/b");
  // Both came on the first connection, kept alive; the last on a second one.
  EXPECT_EQ(seen[0].connection, 1u);
  EXPECT_EQ(seen[1].connection, 1u);
  EXPECT_EQ(seen[2].connection, 2u);
  EXPECT_EQ(seen[2].method, "DELETE");
}

// A request the responder answers takes nothing from the script: the first "/token" leaves the 201
// for "/other". The last "/token" is still answered when the script is empty, instead of getting
// the default 500.
TEST(FakeHttpServer, TheResponderGoesFirstAndMayLeaveARequestToTheScript) {
  FakeHttpServer server([](const RecordedRequest& r) -> std::optional<FakeReply> {
    if (r.target == "/token") return FakeReply::with_body(200, "t-1", "text/plain");
    return std::nullopt;
  });
  server.push(FakeReply::with_body(201, "scripted"));
  EXPECT_EQ(test::request(server.port(), "GET", "/token").body, "t-1");
  auto other = test::request(server.port(), "GET", "/other");
  EXPECT_EQ(other.status, 201);
  EXPECT_EQ(other.body, "scripted");
  EXPECT_EQ(test::request(server.port(), "GET", "/token").body, "t-1");
}

TEST(FakeHttpServer, AReleasedStallGoesOnAndThenCloses) {
  FakeHttpServer server;
  FakeReply hang = FakeReply::with_body(200, "");
  hang.pieces = {"first"};
  hang.chunked = true;
  hang.stall = FakeReply::Stall::AfterPieces;
  server.push(hang);
  // The client runs on its own thread because its read cannot finish until the stall is released
  // further down.
  auto bytes =
      std::async(std::launch::async, [&] { return test::raw_bytes(server.port(), get()); });
  // Waiting here makes sure that the release meets a reply that is already held.
  ASSERT_TRUE(server.wait_for_stalls(1, kLimit));
  server.release_stalls();
  ASSERT_EQ(bytes.wait_for(kLimit), std::future_status::ready);
  // The pieces came, the end of the chunked body never did.
  EXPECT_TRUE(bytes.get().ends_with("\r\n\r\n5\r\nfirst\r\n"));
}

// Each client is started only once the one before it has been seen by the server. Started
// together, they could take the scripted replies in another order, and the checks on their bytes
// would fail.
TEST(FakeHttpServer, StopEndsStalledPausedAndIdleConnections) {
  FakeHttpServer server;
  FakeReply before;
  before.stall = FakeReply::Stall::BeforeHead;
  FakeReply after = FakeReply::with_body(200, "");
  after.pieces = {"a"};
  after.stall = FakeReply::Stall::AfterPieces;
  FakeReply paused = FakeReply::with_body(200, "");
  paused.pieces = {"a", "b"};
  // The pause is far longer than kLimit, so this client can end in time only if stopping
  // interrupts the pause.
  paused.piece_delay = std::chrono::hours(1);
  server.push({before, after, paused});
  server.set_default_reply(FakeReply::with_body(200, "ok"));

  // The request text is copied into the task, since the parameter is gone once this lambda returns
  // while the thread still uses it.
  auto client = [&](std::string raw) {
    return std::async(std::launch::async,
                      [&server, raw] { return test::raw_bytes(server.port(), raw); });
  };
  auto stalled_before = client(get());
  ASSERT_TRUE(server.wait_for_stalls(1, kLimit));
  auto stalled_after = client(get());
  ASSERT_TRUE(server.wait_for_stalls(2, kLimit));
  auto in_pause = client(get());
  // This reply pauses between pieces and does not stall, so the test waits for the third request
  // instead of a third stall.
  ASSERT_TRUE(server.wait_for_requests(3, kLimit));
  // Answered and kept alive: its thread waits for a next request that never comes.
  auto idle = client("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  // The three scripted replies are taken by now, so this fourth request gets the default "ok".
  ASSERT_TRUE(server.wait_for_requests(4, kLimit));

  // Stopping runs on a thread of its own so that the wait for it can be limited.
  auto stopped = std::async(std::launch::async, [&] { server.stop(); });
  ASSERT_EQ(stopped.wait_for(kLimit), std::future_status::ready);
  for (auto* c : {&stalled_before, &stalled_after, &in_pause, &idle}) {
    ASSERT_EQ(c->wait_for(kLimit), std::future_status::ready);
  }
  // A stall before the head leaves the client with no bytes at all; one after the pieces has
  // already delivered the head and "a".
  EXPECT_EQ(stalled_before.get(), "");
  EXPECT_TRUE(stalled_after.get().ends_with("\r\n\r\na"));
  // What was recorded stays readable, and stopping again changes nothing.
  EXPECT_EQ(server.request_count(), 4u);
  server.stop();
}

// The default reply is not used up, so one setting serves all 200 requests.
TEST(FakeHttpServer, ServesManyClientsAtOnce) {
  FakeHttpServer server;
  server.set_default_reply(FakeReply::with_body(200, "ok"));
  constexpr int kClients = 8, kEach = 25;
  std::atomic<int> ok{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      for (int j = 0; j < kEach; ++j) {
        // Every request has its own number from 0 to 199 as its body: client 2 sends 53 in its
        // round 3.
        auto r = test::request(server.port(), "POST", "/n", {}, std::to_string(i * kEach + j));
        ok += r.status == 200 && r.body == "ok";
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok.load(), kClients * kEach);
  auto seen = server.requests();
  // Records from different clients may interleave, so they are matched by body, not by position.
  // Exactly 200 records that together mark all 200 numbers mean that none was lost or recorded
  // twice.
  ASSERT_EQ(seen.size(), static_cast<size_t>(kClients * kEach));
  std::vector<bool> bodies(kClients * kEach);
  // at() throws on a number outside the range, so a garbled body cannot write past the end.
  for (const auto& r : seen) bodies.at(std::stoul(r.body)) = true;
  EXPECT_EQ(std::count(bodies.begin(), bodies.end(), true), kClients * kEach);
}

}  // namespace
}  // namespace kestrin::fakes
