// A stand-in for the LLM gateway: an HTTP server on an ephemeral 127.0.0.1 port, on threads of
// its own, that answers each request with the next reply of a script. A reply can stream a
// server-sent-event body cut into any pieces, pause between pieces ("slow"), stall before its
// head or after some pieces ("hang") until released, cut the body off mid-stream, or answer any
// status with any body. Every request is recorded with its headers, body and the connection it
// came on, so tests can check what was sent and whether connections were reused.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrin::fakes {

struct GatewayReply {
  enum class Stall { None, BeforeHead, AfterPieces };

  int status = 200;
  std::string content_type = "text/event-stream";
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::string> pieces;
  std::chrono::milliseconds piece_delay{0};
  Stall stall = Stall::None;
  // Close the connection after the pieces, before the body is complete.
  bool cut = false;
  // Chunked transfer encoding; otherwise a Content-Length.
  bool chunked = true;
  // Close the connection without answering at all.
  bool drop = false;

  // A 200 event stream made of these pieces, written one by one.
  static GatewayReply stream(std::vector<std::string> pieces);
  // A complete answer with a Content-Length body.
  static GatewayReply with_status(int status, std::string body,
                                  std::string content_type = "application/json");
  static GatewayReply dropped();
};

// Event-stream text helpers for scripting replies.
namespace sse {
// "data: <compact chunk>\n\n"
std::string event(const nlohmann::json& chunk);
// A chunk whose first choice's delta carries `text`.
std::string text(std::string_view text);
// A usage-only chunk.
std::string usage(uint32_t input, uint32_t output);
std::string finish(std::string_view reason);
// One tool-call delta fragment.
std::string tool_call(uint32_t index, std::string_view id, std::string_view name,
                      std::string_view arguments);
inline constexpr std::string_view kDone = "data: [DONE]\n\n";
// `body` cut into pieces of `size` bytes.
std::vector<std::string> split_every(std::string_view body, size_t size);
}  // namespace sse

struct GatewayRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;
  size_t connection = 0;  // 1 for the first connection accepted, and so on

  // The first header of that name (case-insensitive), or none.
  std::optional<std::string> header(std::string_view name) const;
};

class FakeGateway {
 public:
  FakeGateway();
  ~FakeGateway();
  FakeGateway(const FakeGateway&) = delete;
  FakeGateway& operator=(const FakeGateway&) = delete;

  // "http://127.0.0.1:<port>"
  std::string base_url() const;
  uint16_t port() const;

  // Appends replies to the script; each request takes the next one.
  void push(GatewayReply reply);
  void push(std::vector<GatewayReply> replies);
  // The answer when the script is empty (default: 500 "no scripted reply").
  void set_default_reply(GatewayReply reply);

  std::vector<GatewayRequest> requests() const;
  size_t request_count() const;
  // Waits until at least `n` requests have arrived; false on time-out.
  bool wait_for_requests(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Lets every stalled reply go on (a stalled reply then closes its connection).
  void release_stalls();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrin::fakes
