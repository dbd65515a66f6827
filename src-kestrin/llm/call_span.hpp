// The fields of the "llm.call" span that traces every LLM call: seven set when the span opens,
// the rest recorded by the gateway call as it learns them. Kept as a plain record so that the
// gateway call can fill it without knowing how spans are exported; the client hands it to the
// telemetry layer when the call ends. Addresses are stored with their user-info removed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "llm/records.hpp"

namespace kestrin::llm {

inline constexpr std::string_view kLlmCallSpanName = "llm.call";
inline constexpr std::string_view kWexenTarget = "kestrin::llm::providers::wexen";

struct LlmCallSpan {
  // At opening.
  std::string system = "wexen";
  std::string model;
  std::string messages;
  std::string prompt_source;
  std::string project_id;
  std::string conversation_id;
  std::string team_id;
  // Recorded by the gateway call.
  std::optional<std::string> endpoint_source;
  std::optional<std::string> endpoint_url;
  std::optional<uint32_t> input_tokens;
  std::optional<uint32_t> output_tokens;
  std::optional<std::string> response;
  std::optional<bool> response_truncated;
  std::optional<uint64_t> latency_ms;
  std::optional<std::string> error;
  std::optional<std::string> otel_status_code;
};

// The opening values for a request (renders its messages).
LlmCallSpan open_llm_call_span(const LlmRequest& request);

}  // namespace kestrin::llm
