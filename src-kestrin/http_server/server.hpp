// The HTTP server: listens on one TCP address, parses requests on a few network I/O threads (each
// with connections of its own) and runs handlers on a worker pool. In front of every route it
// applies, in this order: the loopback Host check (one Host header, a loopback name, a port from 1
// to 65535), the cross-origin layer (answers preflights itself and marks every response), the
// Origin check of every method but GET, HEAD and OPTIONS and of WebSocket upgrades, path and
// method match (404 / 405 with Allow), and the body limit (413). Connections that switch to
// WebSocket are handed to the open handler of the handshake's response, with whatever the client
// sent after its handshake.
//
// Slow and greedy clients are bounded: every connection has a time limit for a request's head,
// for waiting idle between requests, for pauses within a body and for a response write that makes
// no progress; request bodies are held in memory only up to a small size each and in total, the
// rest is spooled to files (request_body.hpp); an answer given in pieces (BodyPieces) holds two
// of them per connection at most, however slowly its client reads; a full descriptor table is
// logged at most once per interval while accepting waits for descriptors to come free.
// Thread-safety: an HttpServer may be stopped from any thread; it serves on its own threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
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
  // Time limits of a connection (zero: none). A request's head must arrive whole within
  // header_timeout of its first byte; a connection may wait idle_timeout for its next (or first)
  // request; a body may pause body_timeout between two pieces; a response write that makes no
  // progress for write_timeout ends the connection.
  std::chrono::milliseconds header_timeout{30'000};
  std::chrono::milliseconds idle_timeout{60'000};
  std::chrono::milliseconds body_timeout{60'000};
  std::chrono::milliseconds write_timeout{60'000};
  // A request body larger than this is spooled to a file instead of held in memory, and so is
  // any body once the bodies held in memory together reach body_memory_total.
  uint64_t body_memory_limit = 1u << 20;
  uint64_t body_memory_total = 64u << 20;
  // The size an answer given in pieces (BodyPieces) is asked for at a time: about what one of
  // its connections holds, however slowly its client reads.
  size_t answer_piece_bytes = 1u << 20;
  // Where spooled request bodies are written; empty: the system's temporary folder. At start,
  // spool files there whose process has ended (a crash) are removed; every one of them when the
  // folder is held (see remove_stale_spool_files).
  std::filesystem::path spool_dir;
  bool spool_dir_held = false;
  // A failing accept (most often a full descriptor table) is logged at most once per interval.
  std::chrono::milliseconds accept_error_log_interval{1'000};
  WebSocketLimits websocket;
  // Called once, from the server's own thread, should serving end without stop() (a fault that
  // escaped a connection's work): the reason. The server answers nothing more on that thread
  // and should be stopped.
  std::function<void(const std::string& reason)> on_failure;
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

// True for "127.0.0.1", "localhost" and "[::1]", each with or without ":port", where the port is
// a number from 1 to 65535.
bool is_loopback_host(std::string_view host);

}  // namespace kestrin::http_server
