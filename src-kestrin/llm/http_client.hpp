// The LLM module's HTTP client, on libcurl. Copies of a client share one connection pool, so
// repeated calls to the same gateway reuse their connections. Only http and https addresses
// are sent, and an address without a scheme is refused rather than guessed. Redirects are never
// followed. A transfer ends early, without retry, when the caller's stop token is stopped.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrin::llm {

struct HttpClientSettings {
  // Unset: no limit.
  std::optional<std::chrono::milliseconds> connect_timeout;
  // From the start of a request until the last byte of its answer has been read.
  std::optional<std::chrono::milliseconds> overall_timeout;
};

enum class HttpFailure {
  Builder,    // the request could not be formed (an address that does not parse, a bad scheme)
  Connect,    // name resolution, TCP connection or TLS handshake failed
  Timeout,    // a time-out, while connecting or later
  Send,       // the request could not be sent, or no response head came
  Body,       // the answer's body broke off after its head had arrived
  Cancelled,  // the caller's stop token was stopped
};

struct HttpError {
  HttpFailure kind = HttpFailure::Send;
  bool head_received = false;
  std::string url;     // with any user-info removed; empty when the address did not parse
  std::string detail;  // libcurl's own explanation, when it gave one

  // "error sending request for url (...)" and its kin: the kind of failure and the address.
  std::string description() const;
  // The description followed by libcurl's explanation.
  std::string text() const;
};

struct HttpResponseHead {
  uint16_t status = 0;
  std::string content_type;
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

class HttpClient {
 public:
  explicit HttpClient(HttpClientSettings settings = {});

  const HttpClientSettings& settings() const;

  // Called once when the final response head has arrived.
  using HeadFn = std::function<void(const HttpResponseHead&)>;
  // Called with each piece of the body in order; returning false ends reading early, which is
  // not an error.
  using BodyFn = std::function<bool(std::string_view)>;

  // POSTs `body` with exactly `headers` (plus the protocol's own Host and Content-Length).
  std::expected<void, HttpError> post(std::string_view url, const HttpHeaders& headers,
                                      std::string_view body, std::stop_token st,
                                      const HeadFn& on_head, const BodyFn& on_body) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Base64 with the standard alphabet and "=" padding.
std::string base64_encode(std::string_view bytes);

}  // namespace kestrin::llm
