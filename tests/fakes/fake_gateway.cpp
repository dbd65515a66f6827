/*
 * Builds scripted replies and the event text that goes into them, and reads one field back out of
 * recorded requests. The sse helpers each return a complete event, so a test can pass them to
 * GatewayReply::stream() as pieces or join them and cut the text elsewhere with split_every().
 */
#include "fakes/fake_gateway.hpp"

#include <fmt/format.h>

#include <iterator>

namespace kestrin::fakes {

GatewayReply GatewayReply::stream(std::vector<std::string> pieces) {
  GatewayReply r;
  r.pieces = std::move(pieces);
  return r;
}

GatewayReply GatewayReply::with_status(int status, std::string body, std::string content_type) {
  GatewayReply r;
  r.status = status;
  r.content_type = std::move(content_type);
  r.pieces = {std::move(body)};
  // The constructor turns chunking on, so it is switched off here to get a Content-Length.
  r.chunked = false;
  return r;
}

GatewayReply GatewayReply::dropped() {
  GatewayReply r;
  r.drop = true;
  return r;
}

namespace sse {

std::string event(const nlohmann::json& chunk) { return fmt::format("data: {}\n\n", chunk.dump()); }

std::string text(std::string_view t) {
  return event({{"choices", {{{"index", 0}, {"delta", {{"content", std::string(t)}}}}}}});
}

std::string usage(uint32_t input, uint32_t output) {
  // The empty choices array means a reader must not expect a first choice in this chunk.
  return event({{"choices", nlohmann::json::array()},
                {"usage", {{"prompt_tokens", input}, {"completion_tokens", output}}}});
}

std::string finish(std::string_view reason) {
  return event({{"choices",
                 {{{"index", 0},
                   {"delta", nlohmann::json::object()},
                   {"finish_reason", std::string(reason)}}}}});
}

std::string tool_call(uint32_t index, std::string_view id, std::string_view name,
                      std::string_view arguments) {
  nlohmann::json fn = {{"arguments", std::string(arguments)}};
  // An empty name or id leaves its key out, so a later fragment can carry just the index and more
  // arguments.
  if (!name.empty()) fn["name"] = std::string(name);
  nlohmann::json call = {{"index", index}, {"function", fn}};
  if (!id.empty()) call["id"] = std::string(id);
  return event({{"choices", {{{"index", 0}, {"delta", {{"tool_calls", {call}}}}}}}});
}

std::vector<std::string> split_every(std::string_view body, size_t size) {
  std::vector<std::string> out;
  // The last piece holds the remainder: 10 bytes cut by 4 give 4, 4 and 2. `size` must be above 0,
  // as the index advances by it.
  for (size_t i = 0; i < body.size(); i += size) out.emplace_back(body.substr(i, size));
  return out;
}

}  // namespace sse

std::string prompt_source(const GatewayRequest& request) {
  // With exceptions off, invalid JSON gives a discarded value, which is not an object and so
  // yields an empty result.
  auto body = nlohmann::json::parse(request.body, nullptr, false);
  if (!body.is_object() || !body.contains("additional_properties") ||
      !body["additional_properties"].is_object()) {
    return {};
  }
  return body["additional_properties"].value("studio_prompt_source", "");
}

// GatewayReply adds no fields, so converting it to FakeReply loses nothing. The qualified name is
// needed because an unqualified push would call this function again.
void FakeGateway::push(GatewayReply reply) { FakeHttpServer::push(std::move(reply)); }

void FakeGateway::push(std::vector<GatewayReply> replies) {
  FakeHttpServer::push(std::vector<FakeReply>(std::make_move_iterator(replies.begin()),
                                              std::make_move_iterator(replies.end())));
}

}  // namespace kestrin::fakes
