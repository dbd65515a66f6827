// The one road by which the backend asks the LLM: a client that owns the HTTP client (one
// connection pool for every call) and reads the sign-in token from the cache it is given, traces
// each call with its "llm.call" span and hands it to the gateway call. Calls are blocking on the
// caller's task and end early when its stop token is stopped; the client adds no retry,
// conversion or log record of its own.
//
// The backend builds one client at start and installs it for llm_client(); tests build their
// own. Thread-safety: a client is immutable after it is built and safe from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>

#include "http_client/http_client.hpp"
#include "common/instance_slot.hpp"
#include "llm/access_token.hpp"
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
  // Logs "LlmClient: provider = WEXEN". Copies share the HTTP client, its pool and the token
  // cache. REQUIRES: `tokens` is not null.
  LlmClient(LlmClientSettings settings, std::shared_ptr<const AccessTokenCache> tokens);

  const http_client::HttpClient& http() const { return http_; }
  const LlmClientSettings& settings() const { return settings_; }
  const AccessTokenCache& tokens() const { return *tokens_; }

 private:
  LlmClientSettings settings_;
  http_client::HttpClient http_;
  std::shared_ptr<const AccessTokenCache> tokens_;
};

// Installs the backend's client for llm_client().
std::optional<InstanceSlot<const LlmClient>::Installation> install_llm_client(
    std::shared_ptr<const LlmClient> client);

// The running backend's client; null while no backend runs.
std::shared_ptr<const LlmClient> llm_client();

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
