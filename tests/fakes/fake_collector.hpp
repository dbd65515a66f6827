// A telemetry collector stand-in: an HTTP server on an ephemeral 127.0.0.1 port that records
// every request it receives, decodes OTLP trace exports, and answers with a configurable reply.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "otlp/trace.pb.h"

namespace kestrin::fakes {

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as received
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of a header (letter case ignored).
  std::optional<std::string> header(std::string_view name) const;
  std::vector<std::string> header_all(std::string_view name) const;
};

class FakeCollector {
 public:
  FakeCollector();
  ~FakeCollector();
  FakeCollector(const FakeCollector&) = delete;
  FakeCollector& operator=(const FakeCollector&) = delete;

  uint16_t port() const;
  std::string base_url() const;  // "http://127.0.0.1:PORT"

  void set_reply(int status, std::string body,
                 std::vector<std::pair<std::string, std::string>> headers = {});

  std::vector<RecordedRequest> requests() const;
  bool wait_for_requests(size_t count, std::chrono::milliseconds timeout) const;
  // Every request to .../v1/traces decoded as an export request.
  std::vector<otlp::ExportTraceServiceRequest> trace_exports() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A collector that lives as long as the process, with this process's span export pointed at it
// (export is set up once per process). The first call sets it up.
FakeCollector& exporting_collector();

// The attributes of one exported span, by key.
std::map<std::string, otlp::AnyValue> span_attributes(const otlp::Span& span);

}  // namespace kestrin::fakes
