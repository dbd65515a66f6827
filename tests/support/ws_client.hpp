// A WebSocket client for tests, connected to 127.0.0.1:PORT with reads that wait for a message at
// most a time limit; a read that gives up leaves the connection as it was. One thread at a time
// per connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/http_client.hpp"

namespace kestrin::test {

class WsClient {
 public:
  // Performs the opening handshake on /ws with the extra request headers; nullptr on refusal,
  // with the refusal's answer in `handshake` when given.
  static std::unique_ptr<WsClient> connect(uint16_t port, const HeaderList& headers = {},
                                           HttpReply* handshake = nullptr);
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  bool send_text(std::string_view text);
  // The next text message, or none when the connection ended or nothing came within `timeout`.
  std::optional<std::string> read_text(std::chrono::milliseconds timeout);
  // True once a read has seen the connection end (close frame or EOF).
  bool closed() const;

 private:
  struct Impl;
  explicit WsClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrin::test
