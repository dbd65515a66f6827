// The gateway call: one streamed chat request to the LLM gateway, reached under the custom AI
// provider address of the settings row or else under the hosted service, with one retry in all
// for a rate limit, a rejected token, a server error, a network failure or a broken stream, and
// every failure classified into an LlmError with its fixed text. Nothing is retried once the
// calling task has been stopped. Thread-safety: the functions are safe from any thread.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "http_client/http_client.hpp"
#include "llm/access_token.hpp"
#include "llm/call_span.hpp"
#include "llm/records.hpp"
#include "llm/reply_channel.hpp"

namespace kestrin::llm::providers::wexen {

// The hosted service's API origin, shared with the account and hosted deployment clients.
inline constexpr std::string_view kHostedServiceBaseUrl = "https://api.vexora.cloud";

struct WexenSettings {
  std::string hosted_base_url = std::string(kHostedServiceBaseUrl);
  std::chrono::milliseconds rate_limit_wait{2000};
  // BUILD_ENVIRONMENT as the process found it at start (none when unset).
  std::optional<std::string> build_environment;
};

// "{base without trailing slashes}/api/ai/chat/completions"
std::string request_address(std::string_view base);

// The request body as sent: compact JSON, every object's keys in ascending byte order.
// `build_environment` is the raw value of BUILD_ENVIRONMENT (none when unset).
std::string build_request_body(const LlmRequest& request,
                               std::optional<std::string_view> build_environment);

// Sends the request and returns the reply or the classified failure; the sign-in token is read
// from `tokens` for each attempt. Span fields are written into `span` when it is given.
LlmResult wexen_chat_stream(const http_client::HttpClient& http, const WexenSettings& settings,
                            const AccessTokenCache& tokens, const LlmRequest& request,
                            const ReplySender* stream_tx, LlmCallSpan* span, std::stop_token st);

// wexen_chat_stream timed, with the closing span fields recorded; `stream_tx` is released when
// the call ends, whatever its outcome.
LlmResult wexen_call(const http_client::HttpClient& http, const WexenSettings& settings,
                     const AccessTokenCache& tokens, const LlmRequest& request,
                     std::optional<ReplySender> stream_tx, LlmCallSpan* span, std::stop_token st);

}  // namespace kestrin::llm::providers::wexen
