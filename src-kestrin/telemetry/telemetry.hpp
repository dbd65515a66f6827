// The backend's own trace spans and their export to the telemetry collector (OTLP over HTTP,
// protobuf bodies). Code anywhere records a span through ScopedSpan or record_span(); recording
// never waits for the network: finished spans are queued and a batch thread sends them. Only
// spans and events whose target begins with "kestrin" at INFO, WARN or ERROR are exported;
// everything else, and everything while export is off, is dropped at once.
//
// Each thread has a current span: the innermost exported ScopedSpan it has open (or one a
// SpanScope lends it). A span opened without a parent becomes a child of the current span, and
// every log record written while a span is current becomes one of its events (named by the
// message, with "level" and "target").
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "common/logging.hpp"
#include "common/redact.hpp"

namespace kestrin::telemetry {

// Spans and their events use the log levels, so one filter reads both.
using Level = log::Level;
enum class SpanStatus { Unset, Ok, Error };

using Value = std::variant<std::string, int64_t, double, bool>;

struct Attribute {
  std::string key;
  Value value;
};

struct SpanEvent {
  std::string name;
  std::chrono::system_clock::time_point time;
  Level level = Level::Info;
  std::string target;
  std::vector<Attribute> attributes;
};

using TraceId = std::array<uint8_t, 16>;
using SpanId = std::array<uint8_t, 8>;

struct SpanContext {
  TraceId trace_id{};
  SpanId span_id{};
};

// One finished span as it is exported.
struct SpanRecord {
  std::string name;
  std::string target;  // module path, e.g. "kestrin::llm"
  Level level = Level::Info;
  std::chrono::system_clock::time_point start;
  std::chrono::system_clock::time_point end;
  std::vector<Attribute> attributes;
  std::vector<SpanEvent> events;
  SpanStatus status = SpanStatus::Unset;
  std::string status_message;
  SpanContext context;  // zero ids: new ones are drawn when the span is recorded
  std::optional<SpanId> parent;
  std::string code_file;
  uint32_t code_line = 0;
  // Attributes and events left out because the span reached its limit.
  uint32_t dropped_attributes_count = 0;
  uint32_t dropped_events_count = 0;
};

// True when a span of this target and level would be exported (export on, filter passes).
bool span_enabled(std::string_view target, Level level);

// Queues a finished span for export; drops it when span_enabled() is false or the queue is full.
void record_span(SpanRecord span);

class ScopedSpan;

namespace detail {
// One entry of a thread's list of current spans, kept in the span or scope that made it: the
// list needs no allocation and nothing to destroy when its thread ends.
struct CurrentEntry {
  ScopedSpan* span = nullptr;
  CurrentEntry* below = nullptr;
  CurrentEntry* above = nullptr;
};
}  // namespace detail

// A span that starts when it is made and is recorded when end() is called or it is destroyed.
// While it is open (and exported) it is its thread's current span. Its fields and events may be
// recorded from any thread. REQUIRES: it ends on the thread that made it.
class ScopedSpan {
 public:
  // A child of the thread's current span, or the root of a new trace when there is none.
  ScopedSpan(std::string name, std::string target, Level level = Level::Info,
             std::source_location where = std::source_location::current());
  // A child of `parent` (same trace, `parent` as its parent span), whatever span is current.
  ScopedSpan(std::string name, std::string target, const SpanContext& parent,
             Level level = Level::Info,
             std::source_location where = std::source_location::current());
  ~ScopedSpan();
  ScopedSpan(const ScopedSpan&) = delete;
  ScopedSpan& operator=(const ScopedSpan&) = delete;

  // Records a field. The field "otel.status_code" with "ok" or "error" (any letter case) sets
  // the span's status instead of becoming an attribute. A later value of a key replaces the
  // earlier one.
  void set(std::string_view key, Value value);
  // Exact overloads, so that a double or bool never converts to an integer on the way.
  void set(std::string_view key, const char* value) { set(key, Value(std::string(value))); }
  void set(std::string_view key, std::string value) { set(key, Value(std::move(value))); }
  void set(std::string_view key, double value) { set(key, Value(value)); }
  void set(std::string_view key, bool value) { set(key, Value(value)); }
  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) void set(std::string_view key,
                                                                       T value) {
    set(key, Value(static_cast<int64_t>(value)));
  }
  void set_status(SpanStatus status, std::string message = {});
  // An event of `target` (the span's own when empty); it passes the same filter as a span.
  void add_event(std::string name, std::vector<Attribute> attributes = {},
                 Level level = Level::Info, std::string_view target = {});
  const SpanContext& context() const { return record_.context; }
  // False when this span will not be exported; callers may skip computing costly fields.
  bool enabled() const { return enabled_; }
  void end();

 private:
  detail::CurrentEntry current_;  // linked while the span is current on its thread
  std::mutex mu_;                 // guards record_ and ended_ once the span is made
  SpanRecord record_;
  std::chrono::steady_clock::time_point started_;
  bool enabled_ = false;
  bool ended_ = false;
};

// The innermost span current on this thread; none when no exported span is open here.
ScopedSpan* current_span();

// Makes `span` this thread's current span while the scope lives, for work done here on behalf of
// a span opened on another thread. Nothing happens for a span that is not exported.
// REQUIRES: `span` outlives the scope, and scopes on one thread end in the reverse order of
// their making.
class SpanScope {
 public:
  explicit SpanScope(ScopedSpan& span);
  ~SpanScope();
  SpanScope(const SpanScope&) = delete;
  SpanScope& operator=(const SpanScope&) = delete;

 private:
  detail::CurrentEntry entry_;
};

// Where and how spans are exported. Durations and sizes are the usual defaults of OTLP batch
// export; tests shorten them.
struct ExportSettings {
  std::string collector_base_url;         // TELEMETRY_COLLECTOR_URL: origin without trailing slash
  Secret collector_token;                 // TELEMETRY_COLLECTOR_TOKEN
  std::string service_version = "0.0.0";  // VEXORA_STUDIO_VERSION
  std::string session_id;                 // SESSION_ID
  std::string device_id;                  // DEVICE_ID
  // Extra resource attributes ("k=v,k2=v2", as in OTEL_RESOURCE_ATTRIBUTES) and the service name
  // of the default resource (OTEL_SERVICE_NAME); the fixed attributes above win over both.
  std::string resource_attributes;
  std::string default_service_name;
  // Extra export headers ("k=v,..."), as in OTEL_EXPORTER_OTLP_TRACES_HEADERS / _HEADERS.
  std::string extra_headers;
  // The logs signal's own variables (OTEL_EXPORTER_OTLP_LOGS_ENDPOINT, _HEADERS, _TIMEOUT in
  // milliseconds), honoured by the shell's log export; empty or zero when unset.
  std::string logs_endpoint;
  std::string logs_headers;
  std::chrono::milliseconds logs_timeout{0};
  std::chrono::milliseconds request_timeout{10'000};
  std::chrono::milliseconds schedule_delay{5'000};
  size_t max_queue_size = 2048;
  size_t max_export_batch_size = 512;
  // Per span (OTEL_SPAN_ATTRIBUTE_COUNT_LIMIT, OTEL_SPAN_EVENT_COUNT_LIMIT): a long-lived span
  // never grows without bound; what is over the limit is counted as dropped.
  size_t span_attribute_count_limit = 128;
  size_t span_event_count_limit = 128;
};

// Fills the settings from the process environment: the collector variables, the version and
// id variables and the standard OTEL_* variables this exporter honours. Call before threads.
ExportSettings export_settings_from_env();

// Builds the exporter and starts its batch thread. Once per process: a second call (after a
// success or a failure) changes nothing and returns false. Without a collector address or token
// export stays off and that is logged once. A failure writes one line to standard error.
// Returns true when export is on.
bool init_telemetry(const ExportSettings& settings);

// Sends every queued span now and waits up to `timeout`; true when the queue was emptied.
bool force_flush(std::chrono::milliseconds timeout = std::chrono::milliseconds(5'000));

}  // namespace kestrin::telemetry
