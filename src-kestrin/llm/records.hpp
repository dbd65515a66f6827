// The records that travel between the callers of the LLM, the client and the gateway call:
// messages and their parts, tools and tool calls, the inputs of one call, its result with token
// usage, the model choice and the error kinds with their display texts. Also the three pure
// operations on them (assembling streamed tool calls, cutting text by characters, rendering a
// conversation for the trace span). Nothing here does input or output; but an LlmRequest carries
// the global database, through which the call reads the settings row (the gateway address), so a
// request can only be built with its pool. Thread-safety: plain values.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "db/pool.hpp"

namespace kestrin::llm {

struct ToolCall {
  std::string id;
  std::string name;
  nlohmann::json arguments;
  bool operator==(const ToolCall&) const = default;
};

struct ToolDefinition {
  std::string name;
  std::string description;
  nlohmann::json parameters;
};

// A tool call while its argument text is still arriving.
struct PartialToolCall {
  std::string id;
  std::string name;
  std::string arguments;
};

struct TextPart {
  std::string text;
  std::optional<std::string> cache_control;
};
struct ImagePart {
  std::string media_type;
  std::string data;  // Base64
};
using ContentPart = std::variant<TextPart, ImagePart>;

// Either one text or a list of parts.
using UserContent = std::variant<std::string, std::vector<ContentPart>>;

struct SystemMessage {
  std::string content;
  std::optional<std::string> cache_control;
};
struct UserMessage {
  UserContent content;
};
struct AssistantMessage {
  std::string text;
  std::vector<ToolCall> tool_calls;
};
struct ToolMessage {
  std::string tool_call_id;
  std::string content;
};
using LlmMessage = std::variant<SystemMessage, UserMessage, AssistantMessage, ToolMessage>;

std::string_view role_text(const LlmMessage& m);

struct LlmUsage {
  uint32_t input_tokens = 0;
  uint32_t output_tokens = 0;
  bool operator==(const LlmUsage&) const = default;
};

struct TextResponse {
  std::string text;
  LlmUsage usage;
  bool was_truncated = false;
};
struct ToolCallsResponse {
  std::vector<ToolCall> tool_calls;  // never empty
  LlmUsage usage;
  bool was_truncated = false;
};
using LlmResponse = std::variant<TextResponse, ToolCallsResponse>;

struct LlmError {
  enum class Kind {
    ContextWindowExceeded,
    InsufficientCredits,
    Authentication,
    RateLimit,
    Network,
    Api,
    Parse,
    // The calling task was stopped. A stopped call delivers this instead of a result; it is
    // never retried, never counted as a network failure, and callers store nothing for it.
    Cancelled,
  };
  Kind kind;
  std::string message;
  uint16_t status = 0;  // Api only

  static LlmError context_window_exceeded(std::string m) {
    return {Kind::ContextWindowExceeded, std::move(m)};
  }
  static LlmError insufficient_credits(std::string m) {
    return {Kind::InsufficientCredits, std::move(m)};
  }
  static LlmError authentication(std::string m) { return {Kind::Authentication, std::move(m)}; }
  static LlmError rate_limit(std::string m) { return {Kind::RateLimit, std::move(m)}; }
  static LlmError network(std::string m) { return {Kind::Network, std::move(m)}; }
  static LlmError api(uint16_t status, std::string m) { return {Kind::Api, std::move(m), status}; }
  static LlmError parse(std::string m) { return {Kind::Parse, std::move(m)}; }
  static LlmError cancelled() { return {Kind::Cancelled, "the call was stopped"}; }

  // The kind's text and the message; an authentication failure adds that signing in again
  // mends it.
  std::string display() const;
  bool operator==(const LlmError&) const = default;
};

using LlmResult = std::expected<LlmResponse, LlmError>;

enum class LlmModel { Haiku, HaikuAlias, Sonnet, Opus };

// The model identifier sent to the gateway and recorded on the span.
std::string_view model_id(LlmModel m);

// The kinds of call, named on the request and the span.
namespace prompt_source {
inline constexpr std::string_view kAgentEngineLoop = "agent_engine_loop";
inline constexpr std::string_view kSessionCompaction = "session_compaction";
inline constexpr std::string_view kGenerateSessionName = "generate_session_name";
inline constexpr std::string_view kChartReview = "CHART_REVIEW";
inline constexpr std::string_view kFlarnAppReview = "FLARN_APP_REVIEW";
inline constexpr std::string_view kAgentNotes = "agent_notes";
inline constexpr std::string_view kSettingsTestToolCalls = "settings_test_tool_calls";
}  // namespace prompt_source

namespace endpoint_source {
inline constexpr std::string_view kFlarnEnterprise = "flarn_enterprise";
inline constexpr std::string_view kVexoraCloud = "vexora_cloud";
}  // namespace endpoint_source

struct LlmRequest {
  // The one way to build a request: the pool is required, every other member has a default.
  explicit LlmRequest(db::DbPool global_db) : db(std::move(global_db)) {}

  LlmModel model = LlmModel::Sonnet;
  std::vector<LlmMessage> messages;
  std::vector<ToolDefinition> tools;
  std::optional<uint32_t> max_tokens;
  std::string prompt_source;
  std::string project_id;
  std::string conversation_id;
  std::string team_id;
  // The global database, for the settings read of the call.
  db::DbPool db;
};

// Turns every partial call into (stream index, ToolCall); the first argument text that is not
// one JSON value fails the whole set with a Parse error. Pairs come in map order.
std::expected<std::vector<std::pair<uint32_t, ToolCall>>, LlmError> parse_tool_call_arguments(
    std::unordered_map<uint32_t, PartialToolCall> partials);

// Characters are Unicode scalar values (common/utf8.hpp counts them).
// The first `n` characters of `text` (the whole text when it has fewer).
std::string truncate_chars(std::string_view text, size_t n);
// `text` when it has at most `max_chars` characters, else its first max_chars - 3 characters and
// "...".
std::string truncate_with_ellipsis(std::string_view text, size_t max_chars);

// "[tool_call: name(compact arguments)]"
std::string tool_call_text(const ToolCall& call);

// The conversation as readable text for the trace span, bounded to 20000 characters.
std::string render_messages_for_log(const std::vector<LlmMessage>& messages);

}  // namespace kestrin::llm

template <>
struct fmt::formatter<kestrin::llm::LlmError> : fmt::formatter<std::string_view> {
  auto format(const kestrin::llm::LlmError& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.display(), ctx);
  }
};
