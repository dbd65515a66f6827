/*
 * Maps the message variants to the JSON objects of a chat-completion request. build_wexen_messages
 * walks the conversation and calls encode per message, which hands the parts of a user message to
 * encode_part. Cache marks share one constant object that is copied into place.
 */
#include "llm/providers/wexen_messages.hpp"

#include <fmt/format.h>

#include "json/json.hpp"

namespace kestrin::llm::providers::wexen {
namespace {

const nlohmann::json& ephemeral_mark() {
  static const nlohmann::json mark = {{"type", "ephemeral"}};
  return mark;
}

// Only the presence of `cache_control` counts; its string is not sent. An image travels inside the
// request as a data URL: "image/png" with data "AAAA" becomes "data:image/png;base64,AAAA".
nlohmann::json encode_part(const ContentPart& part) {
  if (const auto* t = std::get_if<TextPart>(&part)) {
    nlohmann::json o = {{"type", "text"}, {"text", t->text}};
    if (t->cache_control) o["cache_control"] = ephemeral_mark();
    return o;
  }
  const auto& img = std::get<ImagePart>(part);
  return {{"type", "image_url"},
          {"image_url", {{"url", fmt::format("data:{};base64,{}", img.media_type, img.data)}}}};
}

nlohmann::json encode(const LlmMessage& m) {
  if (const auto* s = std::get_if<SystemMessage>(&m)) {
    nlohmann::json o = {{"role", "system"}, {"content", s->content}};
    if (s->cache_control) o["cache_control"] = ephemeral_mark();
    return o;
  }
  if (const auto* u = std::get_if<UserMessage>(&m)) {
    // A plain text stays a JSON string; a list stays an array even when it has a single part.
    if (const auto* text = std::get_if<std::string>(&u->content)) {
      return {{"role", "user"}, {"content", *text}};
    }
    nlohmann::json parts = nlohmann::json::array();
    for (const ContentPart& p : std::get<std::vector<ContentPart>>(u->content)) {
      parts.push_back(encode_part(p));
    }
    return {{"role", "user"}, {"content", std::move(parts)}};
  }
  if (const auto* a = std::get_if<AssistantMessage>(&m)) {
    if (a->tool_calls.empty()) return {{"role", "assistant"}, {"content", a->text}};
    nlohmann::json calls = nlohmann::json::array();
    for (const ToolCall& c : a->tool_calls) {
      // The arguments are sent as a string holding JSON, not as a nested object: {"a":1} goes out
      // as "{\"a\":1}".
      calls.push_back(
          {{"id", c.id},
           {"type", "function"},
           {"function", {{"name", c.name}, {"arguments", json::dump_sorted(c.arguments)}}}});
    }
    nlohmann::json o = {{"role", "assistant"}, {"tool_calls", std::move(calls)}};
    // Beside tool calls an empty text becomes null, whereas without them it is sent as an empty
    // string.
    o["content"] = a->text.empty() ? nlohmann::json(nullptr) : nlohmann::json(a->text);
    return o;
  }
  // The last alternative is taken without a test, so a message type added to the variant needs its
  // own branch above or std::get throws here.
  const auto& t = std::get<ToolMessage>(m);
  return {{"role", "tool"}, {"tool_call_id", t.tool_call_id}, {"content", t.content}};
}

}  // namespace

nlohmann::json build_wexen_messages(const std::vector<LlmMessage>& messages) {
  nlohmann::json out = nlohmann::json::array();
  for (const LlmMessage& m : messages) out.push_back(encode(m));
  return out;
}

}  // namespace kestrin::llm::providers::wexen
