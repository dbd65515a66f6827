/*
 * Turns the raw requests kept by the HTTP server into decoded OTLP messages, and can point this
 * process's own span export at such a server. Nothing decoded is stored: each call to
 * trace_exports() or log_exports() reads the recorded requests again, so later calls also see what
 * arrived in between.
 */
#include "fakes/fake_collector.hpp"

#include <stdexcept>

#include "common/redact.hpp"
#include "telemetry/telemetry.hpp"

namespace kestrin::fakes {

FakeCollector::FakeCollector() { set_reply(200, ""); }

void FakeCollector::set_reply(int status, std::string body, HeaderList headers) {
  set_default_reply(FakeReply::with_body(status, std::move(body), {}, std::move(headers)));
}

std::vector<otlp::ExportTraceServiceRequest> FakeCollector::trace_exports() const {
  std::vector<otlp::ExportTraceServiceRequest> out;
  for (const RecordedRequest& r : requests()) {
    // Matches the end of the whole target, so a query string after the path would exclude the
    // request.
    if (!r.target.ends_with("/v1/traces")) continue;
    otlp::ExportTraceServiceRequest msg;
    // A body that does not parse is skipped, so the result can be shorter than the number of trace
    // requests.
    if (msg.ParseFromString(r.body)) out.push_back(std::move(msg));
  }
  return out;
}

std::vector<otlp::ExportLogsServiceRequest> FakeCollector::log_exports() const {
  std::vector<otlp::ExportLogsServiceRequest> out;
  for (const RecordedRequest& r : requests()) {
    if (!r.target.ends_with("/v1/logs")) continue;
    otlp::ExportLogsServiceRequest msg;
    if (msg.ParseFromString(r.body)) out.push_back(std::move(msg));
  }
  return out;
}

FakeCollector& exporting_collector() {
  // Allocated once and never deleted, so the exporter still has a live server to send to while the
  // process shuts down.
  static FakeCollector* c = [] {
    auto* fc = new FakeCollector();
    telemetry::ExportSettings s;
    s.collector_base_url = fc->base_url();
    s.collector_token = Secret(std::string("collector-token"));
    s.schedule_delay = std::chrono::milliseconds(20);
    if (!telemetry::init_telemetry(s)) {
      throw std::runtime_error("span export was already set up in this process");
    }
    return fc;
  }();
  return *c;
}

std::map<std::string, otlp::AnyValue> span_attributes(const otlp::Span& span) {
  std::map<std::string, otlp::AnyValue> out;
  for (const auto& kv : span.attributes()) out[kv.key()] = kv.value();
  return out;
}

}  // namespace kestrin::fakes
