// The one model call of an agent step: the system prompt in front of the step's messages, the
// hosted team the gateway bills, a streamed reply whose thinking text reaches the user interface
// while it arrives, and up to two continuations of a reply cut off at the output limit (each
// sent with the text so far as an assistant prefill). Every outcome becomes a reply text with a
// cut-off flag, or one of three failures the step treats differently.
//
// The reply's pieces pass from the gateway call to the live thinking stream through a channel per
// attempt; the call ends its thinking stream before it returns. A stopped task's call ends
// promptly with an Other failure (the step then sees its stop token).
// Thread-safety: safe from any thread; each call owns its channels and tasks.
#pragma once

#include <expected>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "agent/run/error/error.hpp"
#include "agent/run/services/services.hpp"
#include "llm/records.hpp"
#include "telemetry/telemetry.hpp"

namespace kestrin::agent::run::llm_call {

using error::AgentError;

struct StepReply {
  std::string text;  // the texts of all responses of the call, joined
  bool truncated = false;
};

struct StepLlmError {
  enum class Kind { ContextWindowExceeded, InsufficientCredits, Other };
  Kind kind = Kind::Other;
  std::string gateway_text;  // the first two kinds
  AgentError other;          // Other

  static StepLlmError context_window_exceeded(std::string text) {
    return {Kind::ContextWindowExceeded, std::move(text), {}};
  }
  static StepLlmError insufficient_credits(std::string text) {
    return {Kind::InsufficientCredits, std::move(text), {}};
  }
  static StepLlmError failed(AgentError e) { return {Kind::Other, {}, std::move(e)}; }
};

// ContextWindowExceeded: "Context window exceeded: {}"; InsufficientCredits: the credits error
// (the gateway's text dropped); Other: unchanged.
AgentError step_llm_error_to_error(const StepLlmError& e);

// `step_span` is the step's span, marked when a continuation is given up.
std::expected<StepReply, StepLlmError> call_llm_for_step(
    const services::AgentServices& services, const kestrin::db::DbPool& pool,
    std::string_view session_id, const std::vector<llm::LlmMessage>& messages,
    std::string_view system_prompt, std::stop_token st = {},
    telemetry::ScopedSpan* step_span = nullptr);

}  // namespace kestrin::agent::run::llm_call
