// A stand-in for the LLM gateway: the fake HTTP server with replies shaped for the gateway's
// chat completions, which stream server-sent events. A reply can stream an event body cut into
// any pieces, pause between pieces ("slow"), stall before its head or after some pieces ("hang")
// until released, cut the body off mid-stream, or answer any status with any body. Every
// request is recorded with its headers, body and the connection it came on, so tests can check
// what was sent and whether connections were reused. Safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/fake_http_server.hpp"

namespace kestrin::fakes {

// A reply that streams events by default: a chunked "text/event-stream" body.
struct GatewayReply : FakeReply {
  GatewayReply() {
    content_type = "text/event-stream";
    chunked = true;
  }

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

using GatewayRequest = RecordedRequest;

// The "studio_prompt_source" a chat completions request names; empty when it names none.
std::string prompt_source(const GatewayRequest& request);

class FakeGateway : public FakeHttpServer {
 public:
  // Appends replies to the script; each request takes the next one.
  void push(GatewayReply reply);
  void push(std::vector<GatewayReply> replies);
};

}  // namespace kestrin::fakes
