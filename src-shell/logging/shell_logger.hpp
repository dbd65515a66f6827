// The shell's logger: the back end of the one log facade (common/logging.hpp) once the desktop
// set-up has installed it, so every record of the shell and of the backend running in the same
// process passes through it. It fans a record out to a console echo and the log export (when
// the export is set up), to the log file writer (when the log folder could be made), to the user
// interface as a "backend:log-line" event, and turns a fixed set of backend start-up messages
// into "backend:step-complete" steps.
//
// A record logged while its own thread is forwarding to the user interface (an emission that
// logs) still reaches the console, the export and the file, but is not forwarded again: a
// thread-local flag, so other threads keep forwarding meanwhile.
//
// Thread-safety: log() and flush() from any thread, also at once; the application handle is set
// once from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/logging.hpp"
#include "logging/file_logger.hpp"
#include "state/identity.hpp"
#include "state/studio_state.hpp"

namespace vexora_studio {

using LogLevel = kestrin::log::Level;

// One record as it goes to the log export.
struct TelemetryLogRecord {
  using Value = std::variant<std::string, int64_t, bool>;
  struct Attribute {
    std::string key;
    Value value;
  };
  std::chrono::system_clock::time_point timestamp;
  int severity_number = 0;  // Error 17, Warn 13, Info 9, Debug 5
  std::string severity_text;
  std::string body;
  std::vector<Attribute> attributes;
};

// The log export's logger, set up by the desktop set-up.
class TelemetryLogger {
 public:
  virtual ~TelemetryLogger() = default;
  virtual void emit(TelemetryLogRecord record) = 0;
  // Sends what the export's processors hold; its outcome is not looked at.
  virtual void force_flush() = 0;
};

// The application handle's part the logger uses: desktop events to the user interface.
class UiEvents {
 public:
  virtual ~UiEvents() = default;
  virtual void emit_event(std::string_view name, std::string_view payload) = 0;
  virtual void emit_backend_log_line(std::string_view message) = 0;
};

// The step text a backend start-up message marks, if any.
std::optional<std::string_view> detect_startup_step(std::string_view message);

// True for the targets of the third-party libraries whose chatter is kept out of every output.
bool is_noisy_log_target(std::string_view target);

struct ShellLoggerParts {
  std::shared_ptr<TelemetryLogger> telemetry;             // none: no echo, no export
  std::unique_ptr<file_logger::FileLoggerHandle> file;    // none: no file, no UI forwarding
  std::FILE* console = stdout;                            // where the echo goes (none: nowhere)
  std::function<Identity()> identity = current_identity;  // the ids the export carries
  std::string service_version = std::string(kApplicationVersion);
};

class ShellLogger final : public kestrin::log::Backend {
 public:
  struct Record {
    LogLevel level = LogLevel::Info;
    std::string_view target;
    std::string_view message;
    std::optional<std::string_view> file;
    std::optional<uint32_t> line;
  };

  explicit ShellLogger(ShellLoggerParts parts);
  ~ShellLogger() override;

  // Debug or more severe, and an export or a file to take the record.
  bool enabled(LogLevel level) const;
  void log(const Record& record);
  void log(LogLevel level, std::string_view target, std::string_view message) override;
  void flush() override;

  // The application handle, once the desktop has one; until then nothing is forwarded.
  void set_ui_events(std::shared_ptr<UiEvents> ui);

  uint64_t dropped_messages() const;

 private:
  void forward(std::string_view message, std::optional<std::string_view> step);

  std::unique_ptr<file_logger::FileLoggerHandle> file_;
  std::shared_ptr<TelemetryLogger> telemetry_;
  std::atomic<uint64_t> message_sequence_{0};
  std::FILE* console_;
  std::function<Identity()> identity_;
  std::string service_version_;
  std::atomic<std::shared_ptr<UiEvents>> ui_;
};

// Installs `logger` as the facade's back end for the rest of the process and lets Debug records
// through. When a back end is installed already it prints "Failed to setup logging: {}" on
// standard error and drops `logger` (which ends its file writer); false then.
bool install_shell_logger(std::unique_ptr<ShellLogger> logger);

}  // namespace vexora_studio
