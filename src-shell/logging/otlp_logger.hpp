// The shell log pipeline's export: a TelemetryLogger that hands each record to the OTLP log
// export, whose thread sends them to the telemetry collector. Set up once, from the collector
// settings the process read at start.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "logging/shell_logger.hpp"
#include "telemetry/log_export.hpp"
#include "telemetry/telemetry.hpp"

namespace vexora_studio {

// The instrumentation scope of the shell's records.
inline constexpr const char* kLogExportScope = "vexora-studio";

class OtlpLogger final : public TelemetryLogger {
 public:
  // Error: the export's settings or thread could not be set up (its text).
  static std::expected<std::shared_ptr<OtlpLogger>, std::string> start(
      const kestrin::telemetry::ExportSettings& collector);

  void emit(TelemetryLogRecord record) override;
  void force_flush() override;

 private:
  explicit OtlpLogger(std::unique_ptr<kestrin::telemetry::LogExport> exporter)
      : export_(std::move(exporter)) {}
  std::unique_ptr<kestrin::telemetry::LogExport> export_;
};

}  // namespace vexora_studio
