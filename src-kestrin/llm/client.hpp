// The one road by which the backend asks the LLM: a process-wide client that owns the HTTP
// client (one connection pool for every call), traces each call with its "llm.call" span and
// hands it to the gateway call. Calls are blocking on the caller's task and end early when its
// stop token is stopped; the client adds no retry, conversion or log record of its own.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>

#include "http_client/http_client.hpp"
#include "llm/call_span.hpp"
#include "llm/providers/wexen.hpp"
#include "llm/records.hpp"
#include "llm/reply_channel.hpp"
#include "telemetry/telemetry.hpp"

namespace kestrin::llm {

struct LlmClientSettings {
  http_client::HttpClientSettings http{std::chrono::seconds(10), std::chrono::seconds(300)};
  providers::wexen::WexenSettings wexen;
};

class LlmClient {
 public:
  // Logs "LlmClient: provider = WEXEN". Copies share the HTTP client and its pool.
  explicit LlmClient(LlmClientSettings settings = {});

  const http_client::HttpClient& http() const { return http_; }
  const LlmClientSettings& settings() const { return settings_; }

 private:
  LlmClientSettings settings_;
  http_client::HttpClient http_;
};

// The process-wide client, built with the default settings on first use.
const LlmClient& llm_client();

// traced_llm_call without a reply-text channel.
LlmResult llm_complete(const LlmClient& client, const LlmRequest& request, std::stop_token st = {},
                       const telemetry::SpanContext* parent = nullptr);

// One traced call. `stream_tx` passes to the gateway call and is released when the call ends.
// When `observed` is given the span's fields are also written there (rendering the messages
// even when export is off). The "llm.call" span is a child of the caller's current span unless
// `parent` names another one, and the call's own log records (retries, unreadable chunks)
// become its events.
LlmResult traced_llm_call(const LlmClient& client, const LlmRequest& request,
                          std::optional<ReplySender> stream_tx, std::stop_token st = {},
                          LlmCallSpan* observed = nullptr,
                          const telemetry::SpanContext* parent = nullptr);

}  // namespace kestrin::llm
