// A telemetry collector stand-in: the fake HTTP server answering every request with one
// configurable reply (200 with an empty body unless set), with the OTLP trace and log exports
// it received decoded. Safe from any thread.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "fakes/fake_http_server.hpp"
#include "otlp/logs.pb.h"
#include "otlp/trace.pb.h"

namespace kestrin::fakes {

class FakeCollector : public FakeHttpServer {
 public:
  FakeCollector();

  void set_reply(int status, std::string body, HeaderList headers = {});

  // Every request to .../v1/traces decoded as an export request.
  std::vector<otlp::ExportTraceServiceRequest> trace_exports() const;
  // Every request to .../v1/logs decoded as an export request.
  std::vector<otlp::ExportLogsServiceRequest> log_exports() const;
};

// A collector that lives as long as the process, with this process's span export pointed at it
// (export is set up once per process). The first call sets it up.
FakeCollector& exporting_collector();

// The attributes of one exported span, by key.
std::map<std::string, otlp::AnyValue> span_attributes(const otlp::Span& span);

}  // namespace kestrin::fakes
