// The telemetry proxy: /otelproxy/{*path} forwards the user interface's own telemetry to the
// collector with the collector's bearer token added, and passes the collector's answer back.
// It keeps no state beyond the collector settings, uses no database and writes no log records.
#pragma once

#include <chrono>
#include <string>

#include "api/server_state.hpp"
#include "common/redact.hpp"

namespace kestrin::api {

struct CollectorSettings {
  std::string collector_base_url;  // origin without path or trailing slash
  Secret collector_token;
  // Time limit of one upstream exchange; zero: none.
  std::chrono::milliseconds upstream_timeout{0};
};

// Sets the collector the proxy forwards to; read by every later request. Without an address or
// a token the proxy answers 502 and makes no outbound call.
void configure_otel_proxy(CollectorSettings settings);

// While a server stop is under way (between begin and end), proxied exchanges in flight are cut
// off and new ones are not started; both answer 502. The upstream exchange has no time limit of
// its own, so without this a collector that never answers would hold the stop forever.
void begin_otel_proxy_shutdown();
void end_otel_proxy_shutdown();

Response otel_proxy(Request& request, const ServerStatePtr& state);

}  // namespace kestrin::api
