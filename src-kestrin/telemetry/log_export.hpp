// LogExport: the OTLP/HTTP export of log records, for the desktop shell's log pipeline. Records
// are queued without waiting and sent in batches by an export thread of their own (a queue of
// 10000 records, batches of at most 500, every 5 seconds, each request limited to 10 seconds);
// the OTEL_BLRP_* variables do not change these values. The resource is the default one: the
// service name from OTEL_SERVICE_NAME (else "unknown_service"), the attributes of
// OTEL_RESOURCE_ATTRIBUTES and the exporter's own attributes; the records carry the rest.
// Thread-safety: emit, flush and dropped are safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "http_client/http_client.hpp"
#include "telemetry/batch_export.hpp"
#include "telemetry/otlp_http.hpp"
#include "telemetry/telemetry.hpp"

namespace kestrin::telemetry {

struct LogRecord {
  std::chrono::system_clock::time_point timestamp;
  int severity_number = 0;
  std::string severity_text;
  std::string body;
  std::vector<Attribute> attributes;
};

struct LogExportSettings {
  OtlpEndpoint endpoint;
  BatchLimits limits{10'000, 500, std::chrono::milliseconds(5'000)};
  std::string scope_name;
  std::vector<std::pair<std::string, std::string>> resource;
};

// The export settings from the collector settings: "{collector}/v1/logs" with the bearer
// header, unless the logs variables name another endpoint, add headers or set the time limit.
// Error: the collector's address or token is missing ("not configured") or the address is not
// an http(s) origin.
std::expected<LogExportSettings, std::string> log_export_settings(const ExportSettings& collector,
                                                                  std::string scope_name);

class LogExport {
 public:
  // Starts the export thread. Error: why it could not start.
  static std::expected<std::unique_ptr<LogExport>, std::string> start(LogExportSettings settings);
  ~LogExport();

  // False when the queue was full and the record was dropped.
  bool emit(LogRecord record);
  // Sends what is queued; true when it was sent within `timeout`.
  bool flush(std::chrono::milliseconds timeout);
  uint64_t dropped() const;

 private:
  explicit LogExport(LogExportSettings settings);
  void send(std::vector<LogRecord>&& batch, std::stop_token stop);

  LogExportSettings settings_;
  http_client::HttpClient client_;
  // Declared last: its thread stops before the members it uses go away.
  std::unique_ptr<BatchExport<LogRecord>> batch_;
};

}  // namespace kestrin::telemetry
