// What an incoming WebSocket message costs the server: its frames are written by hand in small
// pieces, so that the only large buffer in this process could be the server's own.
#include <gtest/gtest.h>
#include <malloc.h>
#include <poll.h>

#include <boost/asio.hpp>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "http_server/server.hpp"
#include "http_server/websocket.hpp"

namespace kestrin::http_server {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's count of live allocations (its compiler ships no header for it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's allocator serves every allocation then; the C library's arenas stay empty.
  return __sanitizer_get_current_allocated_bytes();
#else
  struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
#endif
}

// A client frame with a zero masking key, so the payload goes out as it stands.
std::string frame_head(uint8_t opcode, uint64_t length) {
  std::string h;
  h += static_cast<char>(0x80 | opcode);
  if (length < 126) {
    h += static_cast<char>(0x80 | length);
  } else {
    h += static_cast<char>(0x80 | 127);
    for (int i = 7; i >= 0; --i) h += static_cast<char>((length >> (8 * i)) & 0xFF);
  }
  h.append(4, '\0');
  return h;
}

TEST(WebSocketRead, AMessageNeverHoldsMoreThanTheReadBuffer) {
  Router router;
  router.add("GET", "/ws", ws_handler([](std::shared_ptr<WebSocketPeer>) {}),
             RouteOptions{BodyMode::None, Execution::Inline});
  ServerSettings settings;
  settings.port = 0;
  ASSERT_EQ(settings.websocket.read_buffer, 128u << 10);
  auto server = HttpServer::start(settings, std::move(router));
  ASSERT_TRUE(server);

  net::io_context ioc;
  tcp::socket socket(ioc);
  socket.connect({net::ip::make_address("127.0.0.1"), (*server)->port()});
  net::write(socket, net::buffer(std::string_view(
                         "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\n"
                         "Upgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                         "Sec-WebSocket-Version: 13\r\n\r\n")));
  std::string head;
  net::read_until(socket, net::dynamic_buffer(head), "\r\n\r\n");
  ASSERT_TRUE(head.starts_with("HTTP/1.1 101")) << head;

  const size_t before = heap_in_use();
  // One 12 MiB text message in one frame (under the frame and message limits), then a ping: the
  // pong comes back only once the server has read the whole message.
  constexpr uint64_t kMessage = 12u << 20;
  net::write(socket, net::buffer(frame_head(0x1, kMessage)));
  const std::string piece(64 << 10, 'a');
  for (uint64_t sent = 0; sent < kMessage; sent += piece.size()) {
    net::write(socket, net::buffer(piece));
  }
  net::write(socket, net::buffer(frame_head(0x9, 0)));
  char pong[2] = {};
  net::read(socket, net::buffer(pong));
  EXPECT_EQ(static_cast<uint8_t>(pong[0]), 0x8A);
  EXPECT_EQ(pong[1], 0);

  // Read in pieces of the read buffer, the message left nothing of its size behind.
  const size_t after = heap_in_use();
  EXPECT_LT(after, before + (4u << 20)) << "before " << before << ", after " << after;
  socket.close();
  (*server)->stop();
}

// A fault thrown on a network thread ends that thread's serving: it is reported once, with its
// reason, instead of ending the process, and the server still stops cleanly afterwards.
TEST(ServerFailure, AFaultThatEndsServingIsReportedOnce) {
  Router router;
  router.add("GET", "/ws", ws_handler([](std::shared_ptr<WebSocketPeer>) {
               throw std::runtime_error("the open handler broke");
             }),
             RouteOptions{BodyMode::None, Execution::Inline});
  ServerSettings settings;
  settings.port = 0;
  settings.io_threads = 1;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> reasons;
  settings.on_failure = [&](const std::string& reason) {
    std::lock_guard lock(mu);
    reasons.push_back(reason);
    cv.notify_all();
  };
  auto server = HttpServer::start(settings, std::move(router));
  ASSERT_TRUE(server);

  net::io_context ioc;
  tcp::socket socket(ioc);
  socket.connect({net::ip::make_address("127.0.0.1"), (*server)->port()});
  net::write(socket, net::buffer(std::string_view(
                         "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\n"
                         "Upgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                         "Sec-WebSocket-Version: 13\r\n\r\n")));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::minutes(1), [&] { return !reasons.empty(); }));
  }
  (*server)->stop();
  std::lock_guard lock(mu);
  EXPECT_EQ(reasons, std::vector<std::string>{"the open handler broke"});
}

// Frames the client sends right behind its handshake, in the same packet, are the WebSocket's
// first bytes: an early ping is answered, and a frame split across the handshake's packet and the
// next one is read whole.
TEST(WebSocketRead, BytesSentWithTheHandshakeAreNotLost) {
  Router router;
  router.add("GET", "/ws", ws_handler([](std::shared_ptr<WebSocketPeer>) {}),
             RouteOptions{BodyMode::None, Execution::Inline});
  ServerSettings settings;
  settings.port = 0;
  auto server = HttpServer::start(settings, std::move(router));
  ASSERT_TRUE(server);
  const std::string handshake =
      "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\n"
      "Upgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
      "Sec-WebSocket-Version: 13\r\n\r\n";
  // A ping carrying "hi", masked with a zero key.
  const std::string ping = frame_head(0x9, 2) + "hi";
  for (size_t split : {ping.size(), size_t(3)}) {
    SCOPED_TRACE(split);
    net::io_context ioc;
    tcp::socket socket(ioc);
    socket.connect({net::ip::make_address("127.0.0.1"), (*server)->port()});
    net::write(socket, net::buffer(handshake + ping.substr(0, split)));
    std::string head;
    net::read_until(socket, net::dynamic_buffer(head), "\r\n\r\n");
    ASSERT_TRUE(head.starts_with("HTTP/1.1 101")) << head;
    head.erase(0, head.find("\r\n\r\n") + 4);  // anything read past the answer's head
    if (split < ping.size()) net::write(socket, net::buffer(ping.substr(split)));
    std::string pong = head;
    boost::system::error_code ec;
    while (pong.size() < 4 && !ec) {
      // The library's blocking read would wait without limit for a pong that never comes.
      pollfd p{socket.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, 10'000) == 0) break;
      char c[4];
      pong.append(c, socket.read_some(net::buffer(c, 4 - pong.size()), ec));
    }
    ASSERT_EQ(pong.size(), 4u) << ec.message();
    EXPECT_EQ(static_cast<uint8_t>(pong[0]), 0x8A);  // a final pong frame
    EXPECT_EQ(pong.substr(1), std::string("\x02hi"));
  }
  (*server)->stop();
}

}  // namespace
}  // namespace kestrin::http_server
