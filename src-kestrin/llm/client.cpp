#include "llm/client.hpp"

#include "common/logging.hpp"
#include "telemetry/telemetry.hpp"

namespace kestrin::llm {
namespace {

void record_fields(telemetry::ScopedSpan& span, const LlmCallSpan& f) {
  span.set("llm.system", f.system);
  span.set("llm.model", f.model);
  span.set("llm.messages", f.messages);
  span.set("llm.prompt_source", f.prompt_source);
  span.set("llm.project_id", f.project_id);
  span.set("llm.conversation_id", f.conversation_id);
  span.set("llm.team_id", f.team_id);
  if (f.endpoint_source) span.set("llm.endpoint_source", *f.endpoint_source);
  if (f.endpoint_url) span.set("llm.endpoint_url", *f.endpoint_url);
  if (f.input_tokens) span.set("llm.input_tokens", int64_t{*f.input_tokens});
  if (f.output_tokens) span.set("llm.output_tokens", int64_t{*f.output_tokens});
  if (f.response) span.set("llm.response", *f.response);
  if (f.response_truncated) span.set("llm.response_truncated", *f.response_truncated);
  if (f.latency_ms) span.set("latency_ms", static_cast<int64_t>(*f.latency_ms));
  if (f.error) span.set("error", *f.error);
  if (f.otel_status_code) span.set("otel.status_code", *f.otel_status_code);
}

bool span_exported() { return telemetry::span_enabled(kWexenTarget, telemetry::Level::Info); }

InstanceSlot<const LlmClient>& client_slot() {
  static InstanceSlot<const LlmClient> s;
  return s;
}

}  // namespace

LlmClient::LlmClient(LlmClientSettings settings, std::shared_ptr<const AccessTokenCache> tokens)
    : settings_(std::move(settings)), http_(settings_.http), tokens_(std::move(tokens)) {
  log::info("kestrin::llm::client", "LlmClient: provider = WEXEN");
}

std::optional<InstanceSlot<const LlmClient>::Installation> install_llm_client(
    std::shared_ptr<const LlmClient> client) {
  return client_slot().install(std::move(client));
}

std::shared_ptr<const LlmClient> llm_client() { return client_slot().get(); }

LlmResult llm_complete(const LlmClient& client, const LlmRequest& request, std::stop_token st,
                       const telemetry::SpanContext* parent) {
  return traced_llm_call(client, request, std::nullopt, st, nullptr, parent);
}

LlmResult traced_llm_call(const LlmClient& client, const LlmRequest& request,
                          std::optional<ReplySender> stream_tx, std::stop_token st,
                          LlmCallSpan* observed, const telemetry::SpanContext* parent) {
  const bool exported = span_exported();
  if (!exported && observed == nullptr) {
    return providers::wexen::wexen_call(client.http(), client.settings().wexen, client.tokens(),
                                        request, std::move(stream_tx), nullptr, st);
  }
  std::optional<telemetry::ScopedSpan> span;
  if (exported && parent != nullptr) {
    span.emplace(std::string(kLlmCallSpanName), std::string(kWexenTarget), *parent);
  } else if (exported) {
    span.emplace(std::string(kLlmCallSpanName), std::string(kWexenTarget));
  }
  LlmCallSpan fields = open_llm_call_span(request);
  LlmResult result =
      providers::wexen::wexen_call(client.http(), client.settings().wexen, client.tokens(), request,
                                   std::move(stream_tx), &fields, st);
  if (span) {
    record_fields(*span, fields);
    span->end();
  }
  if (observed != nullptr) *observed = std::move(fields);
  return result;
}

}  // namespace kestrin::llm
