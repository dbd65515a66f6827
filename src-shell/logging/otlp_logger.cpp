/*
 * Adapts the shell's log records to the telemetry library's export. start() turns the collector
 * settings into log settings and then into a running export, returning the first error as text.
 * emit() converts each record and passes it to the export the logger owns.
 */
#include "logging/otlp_logger.hpp"

#include <chrono>
#include <variant>

namespace vexora_studio {

std::expected<std::shared_ptr<OtlpLogger>, std::string> OtlpLogger::start(
    const kestrin::telemetry::ExportSettings& collector) {
  auto settings = kestrin::telemetry::log_export_settings(collector, kLogExportScope);
  if (!settings) return std::unexpected(settings.error());
  auto exporter = kestrin::telemetry::LogExport::start(std::move(*settings));
  if (!exporter) return std::unexpected(exporter.error());
  return std::shared_ptr<OtlpLogger>(new OtlpLogger(std::move(*exporter)));
}

void OtlpLogger::emit(TelemetryLogRecord record) {
  kestrin::telemetry::LogRecord out;
  out.timestamp = record.timestamp;
  out.severity_number = record.severity_number;
  out.severity_text = std::move(record.severity_text);
  out.body = std::move(record.body);
  out.attributes.reserve(record.attributes.size());
  for (auto& a : record.attributes) {
    // The visitor converts whichever alternative is held, so a type added to the record's variant
    // must also convert to the library's value.
    kestrin::telemetry::Value v = std::visit(
        [](auto&& x) -> kestrin::telemetry::Value { return std::move(x); }, std::move(a.value));
    out.attributes.push_back({std::move(a.key), std::move(v)});
  }
  export_->emit(std::move(out));
}

void OtlpLogger::force_flush() { export_->flush(std::chrono::seconds(5)); }

}  // namespace vexora_studio
