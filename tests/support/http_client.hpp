// A plain HTTP/1.1 and WebSocket client for tests: it sends exactly the bytes a test asks for,
// so that tests can exercise malformed or unusual requests, and reads one answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrin::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpReply {
  int status = 0;
  HeaderList headers;
  std::string body;
  std::optional<std::string> header(std::string_view name) const;
  size_t header_count(std::string_view name) const;
};

// Writes `raw` (a whole request, head and body) and reads one answer; `head` says the request
// was HEAD, whose answer carries no body. The connection is closed afterwards.
HttpReply raw_request(uint16_t port, std::string_view raw, bool head = false);

// Writes `raw` and returns every byte that arrives until the server closes the connection.
std::string raw_bytes(uint16_t port, std::string_view raw);

// Writes `raw` and reads `count` answers from the same connection, in order.
std::vector<HttpReply> raw_exchange(uint16_t port, std::string_view raw, size_t count);

// A request with "Host: 127.0.0.1:PORT" (unless `headers` has a Host) and a Content-Length for
// a non-empty body.
HttpReply request(uint16_t port, std::string_view method, std::string_view target,
                  const HeaderList& headers = {}, std::string_view body = {});

// A WebSocket client connection.
class WsClient {
 public:
  // Performs the opening handshake with the extra request headers; nullptr on refusal, with the
  // refusal's status in `status` when given.
  static std::unique_ptr<WsClient> connect(uint16_t port, const HeaderList& headers = {},
                                           HttpReply* handshake = nullptr);
  ~WsClient();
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

}  // namespace kestrin::testing
