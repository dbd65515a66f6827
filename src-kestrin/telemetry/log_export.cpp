/*
 * Turns collector settings into a checked endpoint, headers and resource, then ships queued log
 * records there as protobuf batches. log_export_settings does the checking, start builds the
 * object and its export thread, and emit only queues. The thread later hands each batch to send,
 * which builds one request and posts it. The settings do not change after construction, so send
 * reads them without a lock.
 */
#include "telemetry/log_export.hpp"

#include <algorithm>

#include "otlp/logs.pb.h"
#include "telemetry/otlp_values.hpp"

namespace kestrin::telemetry {
namespace {

bool is_origin(std::string_view base) {
  if (!base.starts_with("https://") && !base.starts_with("http://")) return false;
  size_t host_at = base.find("://") + 3;
  return host_at < base.size() && base[host_at] != '/' &&
         base.find_first_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

std::expected<LogExportSettings, std::string> log_export_settings(const ExportSettings& collector,
                                                                  std::string scope_name) {
  if (collector.collector_base_url.empty() || collector.collector_token.empty())
    return std::unexpected(std::string("the telemetry collector is not configured"));
  if (!is_origin(collector.collector_base_url))
    return std::unexpected(std::string("invalid collector address"));
  LogExportSettings s;
  s.scope_name = std::move(scope_name);
  // A logs endpoint from the settings is used as it stands, with no path added; only the collector
  // address gets "/v1/logs".
  s.endpoint.url = collector.logs_endpoint.empty() ? collector.collector_base_url + "/v1/logs"
                                                   : collector.logs_endpoint;
  if (!is_origin(s.endpoint.url)) return std::unexpected(std::string("invalid logs endpoint"));
  // Zero is how the settings say that no time limit was given, so it becomes 10 seconds here.
  s.endpoint.timeout = collector.logs_timeout.count() > 0 ? collector.logs_timeout
                                                          : std::chrono::milliseconds(10'000);
  s.endpoint.headers.emplace_back("authorization",
                                  "Bearer " + collector.collector_token.expose());
  // These come after the bearer header because add_headers skips names already present: a
  // configured authorization header does not replace the token.
  add_headers(s.endpoint.headers, collector.logs_headers);
  // The default resource: the variables, the service name, the exporter's own attributes.
  for (auto& [k, v] : parse_key_value_list(collector.resource_attributes))
    set_or_replace(s.resource, std::move(k), std::move(v));
  // An explicit service name beats a service.name from the resource attributes, and
  // "unknown_service" is used only when neither gave one.
  if (!collector.default_service_name.empty()) {
    set_or_replace(s.resource, "service.name", collector.default_service_name);
  } else if (std::none_of(s.resource.begin(), s.resource.end(),
                          [](const auto& kv) { return kv.first == "service.name"; })) {
    s.resource.emplace_back("service.name", "unknown_service");
  }
  set_or_replace(s.resource, "telemetry.sdk.language", "cpp");
  set_or_replace(s.resource, "telemetry.sdk.name", "kestrin-telemetry");
  set_or_replace(s.resource, "telemetry.sdk.version", "1.0.0");
  return s;
}

LogExport::LogExport(LogExportSettings settings) : settings_(std::move(settings)) {}

// Ends the export thread while the settings and the client still exist; records still queued are
// lost, so call flush first if they matter.
LogExport::~LogExport() { batch_.reset(); }

std::expected<std::unique_ptr<LogExport>, std::string> LogExport::start(
    LogExportSettings settings) {
  // The export function keeps a plain pointer to the object. It stays valid when the unique_ptr is
  // moved to the caller, since the object itself does not move.
  std::unique_ptr<LogExport> ex(new LogExport(std::move(settings)));
  LogExport* raw = ex.get();
  ex->batch_ = std::make_unique<BatchExport<LogRecord>>(
      ex->settings_.limits, [raw](std::vector<LogRecord>&& batch, std::stop_token st) {
        raw->send(std::move(batch), st);
      });
  if (auto started = ex->batch_->start("otlp-logs"); !started)
    return std::unexpected(started.error());
  return ex;
}

bool LogExport::emit(LogRecord record) { return batch_->push(std::move(record)); }

bool LogExport::flush(std::chrono::milliseconds timeout) { return batch_->flush(timeout); }

uint64_t LogExport::dropped() const { return batch_->dropped(); }

void LogExport::send(std::vector<LogRecord>&& batch, std::stop_token stop) {
  otlp::ExportLogsServiceRequest req;
  otlp::ResourceLogs* rl = req.add_resource_logs();
  for (const auto& [k, v] : settings_.resource)
    add_attr(rl->mutable_resource()->mutable_attributes(), k, v);
  otlp::ScopeLogs* sl = rl->add_scope_logs();
  sl->mutable_scope()->set_name(settings_.scope_name);
  // One observed time is taken for the whole batch, so it marks when the batch was encoded, while
  // each record keeps its own timestamp.
  const uint64_t observed = unix_nanos(std::chrono::system_clock::now());
  for (const LogRecord& r : batch) {
    otlp::LogRecord* lr = sl->add_log_records();
    lr->set_time_unix_nano(unix_nanos(r.timestamp));
    lr->set_observed_time_unix_nano(observed);
    lr->set_severity_number(r.severity_number);
    lr->set_severity_text(r.severity_text);
    lr->mutable_body()->set_string_value(r.body);
    for (const Attribute& a : r.attributes) add_attr(lr->mutable_attributes(), a.key, a.value);
  }
  // A failed export is dropped without a word: logging it would feed the pipeline that failed.
  post_otlp_protobuf(client_, settings_.endpoint, req.SerializeAsString(), stop);
}

}  // namespace kestrin::telemetry
