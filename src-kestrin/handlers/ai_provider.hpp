// The AI-provider routes of the HTTP API: saving the two provider addresses of the settings row
// (POST /api/ai-provider/save) and testing whether an AI proxy answers (POST
// /api/ai-provider/test). The test sends the user's sign-in token to the address the caller
// gives, so it only speaks http or https, follows no redirect, and reads a bounded answer; the
// server's Origin check stands in front of it. Addresses in log lines lose their user-info.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>

#include "api/server_state.hpp"
#include "db/pool.hpp"
#include "http_server/http_types.hpp"

namespace kestrin::handlers::ai_provider {

struct SaveAiProviderRequest {
  std::optional<std::string> fx_client_url;
  std::optional<std::string> custom_ai_provider_url;
};

struct TestAiProviderRequest {
  std::string ai_provider_url;
};

struct TestAiProviderResponse {
  bool success = false;
  std::string message;
  uint64_t response_time_ms = 0;
  bool operator==(const TestAiProviderResponse&) const = default;
};

struct ConnectivityTestSettings {
  std::chrono::milliseconds timeout{30'000};
  // The most of an answer that is read; a longer one counts as unreadable.
  size_t max_answer_bytes = 1 << 20;
};

// The body extraction shared by both routes: JSON content type, one strict JSON object, and the
// record's members of the right types. The error is the refusal to send as it stands.
std::expected<SaveAiProviderRequest, http_server::Response> read_save_request(
    const http_server::Request& request);
std::expected<TestAiProviderRequest, http_server::Response> read_test_request(
    const http_server::Request& request);

// Stores the addresses in one immediate transaction and answers with the values now stored.
http_server::Response save_addresses(const db::DbPool& pool, const SaveAiProviderRequest& body);

// Sends one small chat request to the address and describes the outcome.
TestAiProviderResponse test_connectivity(const TestAiProviderRequest& body,
                                         const ConnectivityTestSettings& settings = {},
                                         std::stop_token st = {});

http_server::Response save_ai_provider(http_server::Request& request,
                                       const api::ServerStatePtr& state);
http_server::Response test_ai_provider(http_server::Request& request,
                                       const api::ServerStatePtr& state);

}  // namespace kestrin::handlers::ai_provider
