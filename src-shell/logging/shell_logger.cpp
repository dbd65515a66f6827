/*
 * Fans each log record out to a console echo and the telemetry export, then to the user interface
 * and the log file. log() first drops records below Debug or from noisy libraries, and takes one
 * timestamp that the echo, the export and the file share. The first branch depends on telemetry_
 * and the second on file_, so either works without the other. install_shell_logger() hands the
 * finished logger to the facade.
 */
#include "logging/shell_logger.hpp"

#include <array>

namespace vexora_studio {
namespace {

using kestrin::log::level_name;

// Set while this thread hands a record to the user interface: what the emission itself logs is
// not handed on again, so it can neither recurse nor deadlock on the handle.
thread_local bool t_forwarding = false;

// Marks the thread as forwarding for one scope, so the flag is cleared even when an emission
// throws. Scopes must not nest, since the destructor sets false and not the previous value;
// forward() ensures this by returning early when the flag is set.
class ForwardingScope {
 public:
  ForwardingScope() { t_forwarding = true; }
  ~ForwardingScope() { t_forwarding = false; }
  ForwardingScope(const ForwardingScope&) = delete;
  ForwardingScope& operator=(const ForwardingScope&) = delete;
};

// Uses the first number of each level's range in the OpenTelemetry severity scale: Info covers 9
// to 12 and gives 9. A value outside the enumerators gives 0, which that scale keeps for
// unspecified.
int severity_number(LogLevel level) {
  switch (level) {
    case LogLevel::Error:
      return 17;
    case LogLevel::Warn:
      return 13;
    case LogLevel::Info:
      return 9;
    case LogLevel::Debug:
      return 5;
    case LogLevel::Trace:
      return 1;
  }
  return 0;
}

// The targets under which the libraries in the HTTP/2, HTTP, HTTP utility, service middleware,
// window platform, web view and instrumentation roles report, should their diagnostics be
// bridged into the facade. Plain prefix tests, before anything is formatted.
constexpr std::array<std::string_view, 7> kNoisyTargetPrefixes = {
    "grpc::",           "boost::beast", "boost::asio",     "absl::",
    "window::platform", "webview::",    "opentelemetry::",
};

}  // namespace

std::optional<std::string_view> detect_startup_step(std::string_view message) {
  auto has = [&](std::string_view needle) {
    return message.find(needle) != std::string_view::npos;
  };
  if (has("Starting Kestrin gRPC server...")) return "Starting environment manager";
  if (has("Attempting to bind and serve on:")) return "Initializing services";
  // The three parts may stand anywhere in the message: "[UV] Resolved 12 packages" gives the
  // download step, and the same text with "Installed" gives the install step. The open bracket is
  // left unclosed so that a longer tag starting with UV matches too.
  if (has("[UV") && has("Resolved") && has("packages")) return "Downloading dependencies";
  if (has("[UV") && has("Installed") && has("packages")) return "Installing dependencies";
  if (has("Running global database migrations")) return "Running database migrations";
  if (has("Global database migrations completed") || has("Project migrations completed for:")) {
    return "Migrations complete";
  }
  return std::nullopt;
}

bool is_noisy_log_target(std::string_view target) {
  for (std::string_view prefix : kNoisyTargetPrefixes) {
    if (target.starts_with(prefix)) return true;
  }
  return false;
}

ShellLogger::ShellLogger(ShellLoggerParts parts)
    : file_(std::move(parts.file)),
      telemetry_(std::move(parts.telemetry)),
      console_(parts.console),
      identity_(std::move(parts.identity)),
      service_version_(std::move(parts.service_version)) {}

ShellLogger::~ShellLogger() = default;

bool ShellLogger::enabled(LogLevel level) const {
  return level >= LogLevel::Debug && (telemetry_ || file_);
}

void ShellLogger::log(LogLevel level, std::string_view target, std::string_view message) {
  log(Record{level, target, message, std::nullopt, std::nullopt});
}

void ShellLogger::log(const Record& record) {
  if (record.level < LogLevel::Debug) return;
  if (is_noisy_log_target(record.target)) return;
  const auto now = std::chrono::system_clock::now();
  if (telemetry_) {
    if (console_) {
      std::string line = fmt::format("{} [{}] {}: {}\n", file_logger::format_log_time(now),
                                     level_name(record.level), record.target, record.message);
      (void)std::fwrite(line.data(), 1, line.size(), console_);
    }
    // Counts only the records that go to the export, starting at 0, so filtered records leave no
    // gaps. Threads that log at once get distinct numbers, but their emit calls may still run in
    // another order.
    const uint64_t n = message_sequence_.fetch_add(1, std::memory_order_seq_cst);
    // Calling an empty std::function would throw, hence the fallback. The ids are read for each
    // record, so later records carry whatever the function returns by then.
    const Identity ids = identity_ ? identity_() : current_identity();
    TelemetryLogRecord out;
    out.timestamp = now;
    out.severity_number = severity_number(record.level);
    out.severity_text = std::string(level_name(record.level));
    out.body = std::string(record.message);
    out.attributes = {
        {"service.version", service_version_},
        {"dataset", std::string("vexora-studio")},
        {"message_sequence", static_cast<int64_t>(n)},
        {"session_id", ids.session_id},
        {"device_id", ids.device_id},
        {"device_id_failed", ids.device_id_failed},
        {"module_path", std::string(record.target)},
    };
    if (record.file) out.attributes.push_back({"file", std::string(*record.file)});
    if (record.line) out.attributes.push_back({"line", static_cast<int64_t>(*record.line)});
    telemetry_->emit(std::move(out));
  }
  if (!file_) return;
  // The entry owns copies of the strings, because the record holds only views that need not
  // outlive this call.
  file_logger::LogEntry entry;
  entry.level = record.level;
  entry.target = std::string(record.target);
  entry.message = std::string(record.message);
  if (record.file) entry.file = std::string(*record.file);
  entry.line = record.line;
  entry.timestamp = now;
  forward(record.message, detect_startup_step(record.message));
  file_->submit(std::move(entry));
}

void ShellLogger::forward(std::string_view message, std::optional<std::string_view> step) {
  if (t_forwarding) return;
  // The shared reference keeps the handle alive through both emissions even if set_ui_events()
  // replaces it meanwhile. The acquire pairs with the release store there.
  std::shared_ptr<UiEvents> ui = ui_.load(std::memory_order_acquire);
  if (!ui) return;
  ForwardingScope scope;
  // An emission that fails throws nothing into the code that logged.
  try {
    if (step) ui->emit_event("backend:step-complete", *step);
    ui->emit_backend_log_line(message);
  } catch (...) {
  }
}

void ShellLogger::flush() {
  if (telemetry_) telemetry_->force_flush();
}

void ShellLogger::set_ui_events(std::shared_ptr<UiEvents> ui) {
  ui_.store(std::move(ui), std::memory_order_release);
}

uint64_t ShellLogger::dropped_messages() const { return file_ ? file_->dropped_messages() : 0; }

bool install_shell_logger(std::unique_ptr<ShellLogger> logger) {
  // The facade gets a raw pointer while the unique_ptr still owns the logger. On refusal the
  // return destroys it; on success release() gives up ownership without deleting.
  if (!kestrin::log::install_backend(logger.get())) {
    std::string line = "Failed to setup logging: a logger is installed already\n";
    (void)std::fwrite(line.data(), 1, line.size(), stderr);
    return false;
  }
  // The process-wide logger lives until the process ends.
  (void)logger.release();
  kestrin::log::set_min_level(LogLevel::Debug);
  return true;
}

}  // namespace vexora_studio
