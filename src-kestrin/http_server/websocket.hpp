// The WebSocket endpoint: the opening handshake (its checks in a fixed order, each with its own
// refusal) and the accepted connection as seen by the code that sends notifications.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "http_server/http_types.hpp"

namespace kestrin::http_server {

// One accepted server-side WebSocket connection. Safe to use from any thread.
class WebSocketPeer {
 public:
  virtual ~WebSocketPeer() = default;
  virtual uint64_t id() const = 0;
  // Queues one text frame. Fails when the connection has ended or its send queue is full.
  virtual std::expected<void, std::string> send_text(std::string text) = 0;
  // Ends the connection; the closed callback runs.
  virtual void close() = 0;
  // Runs once when the connection ends for any reason. Set it inside the open handler.
  virtual void on_closed(std::function<void()> callback) = 0;
};

// The handler of GET /ws: refuses a bad handshake with the status and text of the first failing
// check, otherwise answers 101 and has the server pass the connection to `on_open`.
Handler ws_handler(WebSocketOpenHandler on_open);

// Sec-WebSocket-Accept for a Sec-WebSocket-Key.
std::string websocket_accept_value(std::string_view key);

}  // namespace kestrin::http_server
