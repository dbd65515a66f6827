// The telemetry proxy: /otelproxy/{*path} forwards the user interface's own telemetry to the
// collector with the collector's bearer token added, and passes the collector's answer back.
// It keeps no state beyond the collector settings and a count of the exchanges under way, uses
// no database and writes no log records.
#pragma once

#include <chrono>
#include <string>

#include "api/server_state.hpp"
#include "common/redact.hpp"

namespace kestrin::api {

// Every proxied exchange holds one of the server's worker threads until the collector answers.
// Without these bounds a collector that takes connections and never answers would, one request
// after another, take every worker, and no route run on them would be answered again.
struct ProxyLimits {
  // Time limit of one upstream exchange; zero: none. The usual time limit of one trace export,
  // the same as the backend's own export uses.
  std::chrono::milliseconds upstream_timeout{10'000};
  // Exchanges under way at once; one more is answered 502 without an outbound call.
  size_t max_exchanges = 8;
};

struct CollectorSettings {
  std::string collector_base_url;  // origin without path or trailing slash
  Secret collector_token;
  ProxyLimits limits;
};

// Sets the collector the proxy forwards to; read by every later request. Without an address or
// a token the proxy answers 502 and makes no outbound call.
void configure_otel_proxy(CollectorSettings settings);

// While a server stop is under way (between begin and end), proxied exchanges in flight are cut
// off and new ones are not started; both answer 502, so a stop never waits out the time limit.
void begin_otel_proxy_shutdown();
void end_otel_proxy_shutdown();

Response otel_proxy(Request& request, const ServerStatePtr& state);

}  // namespace kestrin::api
