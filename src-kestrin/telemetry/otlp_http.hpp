// One OTLP/HTTP export request: a POST of a protobuf body with the exporter's headers and a
// time limit for the whole exchange, through the backend's outbound HTTP client (http and https
// only, no redirects, stopped with the exporter). Shared by every OTLP signal the program
// exports.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http_client/http_client.hpp"

namespace kestrin::telemetry {

struct OtlpEndpoint {
  std::string url;  // full address, e.g. https://collector.example/v1/traces
  // Sent as given; may carry the bearer token, so never log them.
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds timeout{10'000};
};

struct OtlpPostResult {
  long status = 0;    // HTTP status, 0 when no answer arrived
  std::string error;  // transport failure text, empty on an answer
  bool ok() const { return error.empty() && status >= 200 && status < 300; }
};

OtlpPostResult post_otlp_protobuf(const http_client::HttpClient& client,
                                  const OtlpEndpoint& endpoint, std::string_view body,
                                  std::stop_token st = {});

// Splits "k=v,k2=v2" (percent-encoded values, as the OTEL_* variables use) into pairs.
std::vector<std::pair<std::string, std::string>> parse_key_value_list(std::string_view text);

}  // namespace kestrin::telemetry
