// FakeHttpServer: the HTTP/1.1 core of every stand-in for an outside service. It listens on an
// ephemeral (or a given) 127.0.0.1 port from construction on, serves each connection on a thread
// of its own, records every request (method, target, headers in order, body, and which connection
// it came on) and answers with a reply chosen per request: by the responder given at
// construction, else the next reply of the script, else the default reply.
//
// A reply is scripted down to the bytes a client meets: any status, headers and body; the body
// written in pieces, as chunks or under a Content-Length; a pause between pieces ("slow"); a
// stall before the head or after some pieces until released or stopped; a body cut off before
// its end; or a connection dropped without any answer.
//
// A fake of a protocol derives from it (or holds one) and adds that protocol's helpers. A
// responder runs on connection threads, several at once, and must only use state that outlives
// the server: a fake that keeps state for its responder declares it before the server, or stops
// the server first in its destructor.
//
// stop() (and the destructor) ends every connection, stalled ones included, and joins every
// thread the server started. Every other member is safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrin::fakes {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as received
  HeaderList headers;  // in the order received
  std::string body;
  size_t connection = 0;  // 1 for the first connection accepted, and so on

  // The first value of a header (letter case ignored), or none.
  std::optional<std::string> header(std::string_view name) const;
  std::vector<std::string> header_all(std::string_view name) const;
};

struct FakeReply {
  enum class Stall { None, BeforeHead, AfterPieces };

  int status = 200;
  // Sent as Content-Type unless empty.
  std::string content_type;
  HeaderList headers;
  // The body, written piece by piece.
  std::vector<std::string> pieces;
  // Pause between two pieces.
  std::chrono::milliseconds piece_delay{0};
  // Wait until release_stalls() or stop(), then close the connection.
  Stall stall = Stall::None;
  // Close the connection after the pieces, before the body is complete.
  bool cut = false;
  // Chunked transfer encoding; otherwise a Content-Length.
  bool chunked = false;
  // Close the connection without answering at all.
  bool drop = false;

  // A complete answer with a Content-Length body.
  static FakeReply with_body(int status, std::string body, std::string content_type = {},
                             HeaderList headers = {});
  static FakeReply dropped();
};

// A complete answer whose body is the JSON text of `body`.
FakeReply json_reply(int status, const nlohmann::json& body);

class FakeHttpServer {
 public:
  // The reply to a request, or none to leave it to the script.
  using Responder = std::function<std::optional<FakeReply>(const RecordedRequest&)>;

  // Listens on `port` of `address` (a loopback one: 127.0.0.1, another of 127.0.0.0/8, ::1); 0:
  // an ephemeral one. A port that is taken throws (a std::runtime_error).
  explicit FakeHttpServer(Responder responder = {}, uint16_t port = 0,
                          const std::string& address = "127.0.0.1");
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  uint16_t port() const;
  // "http://127.0.0.1:<port>", or the address it listens on in place of 127.0.0.1
  std::string base_url() const;

  // Appends replies to the script; each request the responder leaves takes the next one.
  void push(FakeReply reply);
  void push(std::vector<FakeReply> replies);
  // The answer when the script is empty (default: 500 "no scripted reply").
  void set_default_reply(FakeReply reply);

  std::vector<RecordedRequest> requests() const;
  size_t request_count() const;
  // Waits until at least `n` requests have arrived; false on time-out.
  bool wait_for_requests(size_t n,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Waits until at least `n` replies are stalled at once; false on time-out.
  bool wait_for_stalls(size_t n,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Lets every reply stalled now go on (a stalled reply then closes its connection); a stall
  // that begins later waits for the next release.
  void release_stalls();

  // Stops accepting, ends every connection and joins the server's threads. Requests recorded so
  // far stay readable. Idempotent.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrin::fakes
