// The AI-provider routes of the HTTP API: saving the two provider addresses of the settings row
// (POST /api/ai-provider/save) and testing whether an AI proxy answers (POST
// /api/ai-provider/test). The test sends the user's sign-in token to the address the caller
// gives, so it only speaks http or https, follows no redirect, and reads a bounded answer; the
// server's Origin check stands in front of it. A test holds a worker thread until the proxy
// answers, so only a few run at once and the backend's stop cuts off those under way. Addresses
// in log lines lose their user-info.
//
// Thread-safety: the functions are safe from any thread; ConnectivityTests too.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>

#include "common/in_flight.hpp"
#include "db/pool.hpp"
#include "handlers/request.hpp"
#include "handlers/server_state.hpp"
#include "http_server/http_types.hpp"

namespace kestrin::handlers::ai_provider {

// Absent and null members both give none.
struct SaveAiProviderRequest {
  std::optional<std::string> fx_client_url;
  std::optional<std::string> custom_ai_provider_url;
  void read(RecordFields& f) {
    f.optional("fx_client_url", fx_client_url)
        .optional("custom_ai_provider_url", custom_ai_provider_url);
  }
};

struct TestAiProviderRequest {
  std::string ai_provider_url;
  void read(RecordFields& f) { f.required("ai_provider_url", ai_provider_url); }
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
  // Tests under way at once; one more is answered at once, without a request, as busy.
  size_t max_running = 2;
};

// The "message" of a test refused because max_running tests are under way.
inline constexpr std::string_view kConnectivityTestBusy =
    "Another AI provider test is still running. Please wait for it to finish and try again.";

// Stores the addresses in one immediate transaction and answers with the values now stored.
http_server::Response save_addresses(const db::DbPool& pool, const SaveAiProviderRequest& body);

// Sends one small chat request to the address and describes the outcome. The sign-in token is
// the running backend's (llm::get_access_token).
TestAiProviderResponse test_connectivity(const TestAiProviderRequest& body,
                                         const ConnectivityTestSettings& settings = {},
                                         std::stop_token st = {});

// The connectivity tests of one backend: their settings and how many are under way.
class ConnectivityTests {
 public:
  explicit ConnectivityTests(ConnectivityTestSettings settings = {}) : settings_(settings) {}
  ConnectivityTests(const ConnectivityTests&) = delete;
  ConnectivityTests& operator=(const ConnectivityTests&) = delete;

  // One test, unless max_running are under way (then the busy answer, with no request sent).
  // Ends early once `stop` is requested.
  TestAiProviderResponse run(const TestAiProviderRequest& body, std::stop_token stop);
  const ConnectivityTestSettings& settings() const { return settings_; }

 private:
  const ConnectivityTestSettings settings_;
  InFlight running_;
};

http_server::Response save_ai_provider(http_server::Request& request,
                                       const handlers::ServerStatePtr& state);
http_server::Response test_ai_provider(http_server::Request& request,
                                       const handlers::ServerStatePtr& state);

}  // namespace kestrin::handlers::ai_provider
