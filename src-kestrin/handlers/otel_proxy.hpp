// The telemetry proxy: /otelproxy/{*path} forwards the user interface's own telemetry to the
// collector with the collector's bearer token added, and passes the collector's answer back. A
// path with a "." or ".." segment, in any encoding, is refused with 400 before anything is sent:
// the bearer token only ever goes to paths below the collector's own.
// It keeps no state beyond the collector settings and a count of the exchanges under way, uses
// no database and writes no log records.
//
// The backend owns one OtelProxy, configured at start with the collector settings; the route
// reaches it through the handlers' runtime. Tests build private instances. Thread-safety: safe
// from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "common/in_flight.hpp"
#include "common/redact.hpp"
#include "handlers/server_state.hpp"

namespace kestrin::handlers::otel_proxy {

using handlers::Request;
using handlers::Response;
using handlers::ServerStatePtr;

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

class OtelProxy {
 public:
  // Without an address or a token the proxy answers 502 and makes no outbound call.
  explicit OtelProxy(CollectorSettings settings = {});
  OtelProxy(const OtelProxy&) = delete;
  OtelProxy& operator=(const OtelProxy&) = delete;

  // Replaces the collector settings; read by every later exchange.
  void configure(CollectorSettings settings);

  // One proxied exchange. Once `stop` is requested (the server is stopping), an exchange in
  // flight is cut off and new ones are not started; both answer 502, so a stop never waits out
  // the time limit.
  Response forward(const Request& request, std::stop_token stop);

 private:
  std::shared_ptr<const CollectorSettings> settings() const;

  mutable std::mutex mu_;
  std::shared_ptr<const CollectorSettings> settings_;  // guarded by mu_
  InFlight exchanges_;
};

// The route's handler: the running backend's proxy.
Response otel_proxy(Request& request, const ServerStatePtr& state);

}  // namespace kestrin::handlers::otel_proxy
