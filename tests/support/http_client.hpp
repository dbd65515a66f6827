// A plain HTTP/1.1 client for tests: it sends exactly the bytes a test asks for, so that tests
// can exercise malformed or unusual requests, and reads the answers to 127.0.0.1:PORT. Each call
// uses a connection of its own; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrin::test {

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

}  // namespace kestrin::test
