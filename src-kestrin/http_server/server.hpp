// The HTTP server: listens on one TCP address, parses requests on a few network I/O threads and
// runs handlers on a worker pool. In front of every route it applies, in this order: the
// loopback Host check, the cross-origin layer (answers preflights itself and marks every
// response), the Origin check of state-changing requests and WebSocket upgrades, path and
// method match (404 / 405 with Allow), and the body limit (413). Connections that switch to
// WebSocket are handed to the open handler of the handshake's response.
// Thread-safety: an HttpServer may be stopped from any thread; it serves on its own threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "http_server/router.hpp"

namespace kestrin::http_server {

struct WebSocketLimits {
  uint64_t max_message = 64ull << 20;
  uint64_t max_frame = 16ull << 20;
  size_t read_buffer = 128u << 10;
  size_t write_buffer = 128u << 10;
  // Text waiting to be written to one client; a send beyond it fails and drops the client, so a
  // client that stops reading cannot grow memory without bound.
  size_t max_queued_bytes = 16u << 20;
  // One frame's write to a client; a write that takes longer ends the connection.
  std::chrono::milliseconds send_timeout{10'000};
};

struct ServerSettings {
  std::string address = "127.0.0.1";
  uint16_t port = 8080;  // 0 picks a free port
  int backlog = 128;
  // Origins compared as the exact text of the Origin header.
  std::vector<std::string> allowed_origins;
  uint64_t body_limit = 838'860'800;
  size_t header_limit = 64u << 10;
  unsigned io_threads = 2;
  unsigned worker_threads = 16;
  // Where streamed request bodies are written; empty: the system's temporary folder.
  std::filesystem::path spool_dir;
  WebSocketLimits websocket;
};

struct ServerError {
  enum class Kind { Address, Bind };
  Kind kind = Kind::Bind;
  // Address: "invalid listen address {address}: {cause}"; Bind: the I/O error's own text.
  std::string message;
  const std::string& display() const { return message; }
};

class HttpServer {
 public:
  // Binds and starts serving.
  static std::expected<std::unique_ptr<HttpServer>, ServerError> start(ServerSettings settings,
                                                                       Router router);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  uint16_t port() const;
  // "127.0.0.1:PORT"
  std::string local_address() const;
  // Stops accepting, closes open connections and joins every thread. Idempotent.
  void stop();

 private:
  struct Impl;
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// True for "127.0.0.1", "localhost" and "[::1]", each with or without ":port".
bool is_loopback_host(std::string_view host);

}  // namespace kestrin::http_server
