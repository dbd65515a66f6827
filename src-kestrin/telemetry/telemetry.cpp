/*
 * Records spans and exports them in batches over OTLP. init_telemetry builds one process-wide
 * exporter and publishes it through an atomic pointer; until then spans are disabled and cost
 * little. A ScopedSpan links itself into a per-thread list of current spans, from which new spans
 * take their parent and log records find the span to join as events. Ending a span unlinks it and
 * passes its record to record_span, which queues it without waiting. The export thread then
 * encodes and posts the batches.
 */
#include "telemetry/telemetry.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>

#include "common/logging.hpp"
#include "common/task.hpp"
#include "common/utf8.hpp"
#include "otlp/trace.pb.h"
#include "telemetry/batch_export.hpp"
#include "telemetry/otlp_http.hpp"
#include "telemetry/otlp_values.hpp"

namespace kestrin::telemetry {
namespace {

constexpr std::string_view kTelemetryTarget = "kestrin::telemetry";

struct Exporter {
  ExportSettings settings;
  OtlpEndpoint endpoint;
  http_client::HttpClient client;
  std::vector<std::pair<std::string, std::string>> resource;
  // The batch export; it runs, like the exporter, for the rest of the process.
  std::unique_ptr<BatchExport<SpanRecord>> batch;
};

// Null until export is running. The release store in init_telemetry pairs with the acquire loads,
// so a reader that sees the pointer also sees a fully built exporter.
std::atomic<Exporter*> g_exporter{nullptr};

// The innermost current span of this thread; entries below it are the spans it is nested in.
// An entry that leaves is unlinked wherever it stands.
thread_local detail::CurrentEntry* t_top = nullptr;

// Links the caller's own entry on top of this thread's list without allocating. The entry must
// stay at its address until leave_current, since its neighbours and t_top point to it.
void enter_current(detail::CurrentEntry& e, ScopedSpan* span) {
  e.span = span;
  e.above = nullptr;
  e.below = t_top;
  if (t_top != nullptr) t_top->above = &e;
  t_top = &e;
}

// Must run on the thread that entered the entry, because t_top is per thread. With A below B below
// C, removing B joins A and C and leaves C on top; removing C makes B the top.
void leave_current(detail::CurrentEntry& e) {
  // A null span marks an entry never entered or already left, so a second call does nothing.
  if (e.span == nullptr) return;
  if (e.above != nullptr) {
    e.above->below = e.below;
  } else {
    t_top = e.below;
  }
  if (e.below != nullptr) e.below->above = e.above;
  e = {};
}

// Log records written while a span is current become its events.
void on_log_record(log::Level level, std::string_view target, std::string_view message) {
  if (t_top == nullptr) return;
  t_top->span->add_event(std::string(message), {}, level, target);
}

// The limits of the running exporter; its settings never change once it is published.
size_t attribute_limit() {
  Exporter* ex = g_exporter.load(std::memory_order_acquire);
  return ex ? ex->settings.span_attribute_count_limit : 128;
}

size_t event_limit() {
  Exporter* ex = g_exporter.load(std::memory_order_acquire);
  return ex ? ex->settings.span_event_count_limit : 128;
}

void add_limited(SpanRecord& r, Attribute a) {
  if (r.attributes.size() >= attribute_limit()) {
    ++r.dropped_attributes_count;
    return;
  }
  r.attributes.push_back(std::move(a));
}

// The fallback covers an unset variable or one that is not valid UTF-8. A variable set to empty
// text returns empty, not the fallback.
std::string env_text(const char* name, std::string fallback = {}) {
  const char* v = std::getenv(name);
  if (v == nullptr || !utf8::is_valid(v)) return fallback;
  return v;
}

// Changes the output only when the whole text is a positive decimal number, so the caller's
// default survives bad input: "5000" is taken, while "5s", "0" and "-1" are ignored.
template <class T>
void env_number(const char* name, T& out) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return;
  char* end = nullptr;
  long long n = std::strtoll(v, &end, 10);
  if (*end == '\0' && n > 0) out = static_cast<T>(n);
}

// Each thread has its own generator, so ids need no lock. The seed joins two draws because
// random_device gives an unsigned int, 32 bits here, and the generator takes 64.
std::mt19937_64& rng() {
  thread_local std::mt19937_64 r{std::random_device{}() ^
                                 (static_cast<uint64_t>(std::random_device{}()) << 32)};
  return r;
}

// Uses one 64-bit draw for every 8 bytes, low byte first; 16 bytes take two draws, and the inner
// bound stops at N when N is not a multiple of 8.
template <size_t N>
void fill_random(std::array<uint8_t, N>& out) {
  for (size_t i = 0; i < N; i += 8) {
    uint64_t v = rng()();
    for (size_t k = 0; k < 8 && i + k < N; ++k) out[i + k] = static_cast<uint8_t>(v >> (8 * k));
  }
}

// An id of zeros counts as not set: record_span replaces it, and the constructor with an explicit
// parent ignores such a parent.
template <size_t N>
bool all_zero(const std::array<uint8_t, N>& a) {
  for (uint8_t b : a) {
    if (b != 0) return false;
  }
  return true;
}

std::string encode_batch(const Exporter& ex, const std::vector<SpanRecord>& spans) {
  otlp::ExportTraceServiceRequest req;
  otlp::ResourceSpans* rs = req.add_resource_spans();
  for (const auto& [k, v] : ex.resource)
    add_attr(rs->mutable_resource()->mutable_attributes(), k, v);
  otlp::ScopeSpans* ss = rs->add_scope_spans();
  ss->mutable_scope()->set_name("kestrin");
  for (const SpanRecord& s : spans) {
    otlp::Span* sp = ss->add_spans();
    sp->set_trace_id(s.context.trace_id.data(), s.context.trace_id.size());
    sp->set_span_id(s.context.span_id.data(), s.context.span_id.size());
    // A root span has no parent id, and the field is then left out rather than sent as zeros.
    if (s.parent) sp->set_parent_span_id(s.parent->data(), s.parent->size());
    sp->set_name(s.name);
    sp->set_kind(otlp::Span::SPAN_KIND_INTERNAL);
    sp->set_start_time_unix_nano(unix_nanos(s.start));
    sp->set_end_time_unix_nano(unix_nanos(s.end));
    for (const Attribute& a : s.attributes) add_attr(sp->mutable_attributes(), a.key, a.value);
    for (const SpanEvent& e : s.events) {
      otlp::Span::Event* ev = sp->add_events();
      ev->set_time_unix_nano(unix_nanos(e.time));
      ev->set_name(e.name);
      for (const Attribute& a : e.attributes) add_attr(ev->mutable_attributes(), a.key, a.value);
      add_attr(ev->mutable_attributes(), "level", std::string(log::level_name(e.level)));
      // Events without a target of their own take the span's, so each exported event carries one.
      add_attr(ev->mutable_attributes(), "target", e.target.empty() ? s.target : e.target);
    }
    sp->set_dropped_attributes_count(s.dropped_attributes_count);
    sp->set_dropped_events_count(s.dropped_events_count);
    // An unset status is left out together with its message.
    if (s.status != SpanStatus::Unset) {
      sp->mutable_status()->set_code(s.status == SpanStatus::Ok ? otlp::Status::STATUS_CODE_OK
                                                                : otlp::Status::STATUS_CODE_ERROR);
      sp->mutable_status()->set_message(s.status_message);
    }
  }
  return req.SerializeAsString();
}

// Failures are logged at debug level, which add_event filters out, so a failed export cannot add
// events to a span. An HTTP refusal has no error text and is logged by its code, for example
// "status 503". The batch is not sent again.
void export_spans(Exporter* ex, std::vector<SpanRecord>&& batch, std::stop_token st) {
  OtlpPostResult r = post_otlp_protobuf(ex->client, ex->endpoint, encode_batch(*ex, batch), st);
  if (!r.ok()) {
    log::debug(kTelemetryTarget, "Trace export failed: {}",
               r.error.empty() ? "status " + std::to_string(r.status) : r.error);
  }
}

std::string current_thread_name() {
  // The buffer is zeroed first, so a failed lookup gives an empty name.
  char name[32] = {0};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

}  // namespace

// The target test is a plain prefix match. Spans and their events share this filter, so a change
// here affects both.
bool span_enabled(std::string_view target, Level level) {
  return g_exporter.load(std::memory_order_acquire) != nullptr && target.starts_with("kestrin") &&
         level >= Level::Info;
}

// Also accepts records that were not built by ScopedSpan, which is why the filter, the ids and the
// limits are applied again here.
void record_span(SpanRecord span) {
  Exporter* ex = g_exporter.load(std::memory_order_acquire);
  if (ex == nullptr || !span_enabled(span.target, span.level)) return;
  if (all_zero(span.context.trace_id)) fill_random(span.context.trace_id);
  if (all_zero(span.context.span_id)) fill_random(span.context.span_id);
  // The first entries are kept and the rest counted: 130 attributes under a limit of 128 lose the
  // last 2, and the dropped count grows by 2.
  if (size_t limit = ex->settings.span_attribute_count_limit; span.attributes.size() > limit) {
    span.dropped_attributes_count += static_cast<uint32_t>(span.attributes.size() - limit);
    span.attributes.resize(limit);
  }
  if (size_t limit = ex->settings.span_event_count_limit; span.events.size() > limit) {
    span.dropped_events_count += static_cast<uint32_t>(span.events.size() - limit);
    span.events.resize(limit);
  }
  ex->batch->push(std::move(span));  // full: dropped, never waits
}

// Two clocks are read: the system clock gives the exported start time, the steady clock measures
// the duration, unaffected by clock changes. A disabled span returns before it gets ids or becomes
// current.
ScopedSpan::ScopedSpan(std::string name, std::string target, Level level,
                       std::source_location where)
    : started_(std::chrono::steady_clock::now()) {
  record_.name = std::move(name);
  record_.target = std::move(target);
  record_.level = level;
  record_.start = std::chrono::system_clock::now();
  record_.code_file = where.file_name();
  record_.code_line = where.line();
  enabled_ = span_enabled(record_.target, level);
  if (!enabled_) return;
  // The parent has to be looked up before enter_current below, or the span would find itself.
  // Without a current span on this thread it starts a new trace.
  if (ScopedSpan* parent = current_span()) {
    record_.context.trace_id = parent->context().trace_id;
    record_.parent = parent->context().span_id;
  } else {
    fill_random(record_.context.trace_id);
  }
  fill_random(record_.context.span_id);
  enter_current(current_, this);
}

// The delegated constructor has already picked ids and made the span current. A set parent then
// replaces the trace and parent ids, while a zero one leaves the thread's own nesting in force.
ScopedSpan::ScopedSpan(std::string name, std::string target, const SpanContext& parent, Level level,
                       std::source_location where)
    : ScopedSpan(std::move(name), std::move(target), level, where) {
  if (!all_zero(parent.trace_id)) {
    record_.context.trace_id = parent.trace_id;
    record_.parent = parent.span_id;
  }
}

ScopedSpan::~ScopedSpan() { end(); }

ScopedSpan* current_span() { return t_top == nullptr ? nullptr : t_top->span; }

// Makes a span current on this thread too, for instance when it was started on another. For a
// disabled span the entry stays empty and the destructor has nothing to undo. The span must
// outlive the scope, which holds its address.
SpanScope::SpanScope(ScopedSpan& span) {
  if (span.enabled()) enter_current(entry_, &span);
}

SpanScope::~SpanScope() { leave_current(entry_); }

void ScopedSpan::set(std::string_view key, Value value) {
  if (!enabled_) return;
  std::lock_guard lock(mu_);
  if (ended_) return;
  // The key sets the span status only for the texts "ok" and "error" in either case; another
  // value, such as "unset", falls through and is stored as an ordinary attribute.
  if (key == "otel.status_code") {
    if (auto* s = std::get_if<std::string>(&value)) {
      if (lower_equals(*s, "ok")) {
        record_.status = SpanStatus::Ok;
        record_.status_message.clear();
        return;
      }
      if (lower_equals(*s, "error")) {
        record_.status = SpanStatus::Error;
        record_.status_message.clear();
        return;
      }
    }
  }
  // Looking for the key first means that an existing attribute can still be changed when the span
  // is at its limit.
  for (Attribute& a : record_.attributes) {
    if (a.key == key) {
      a.value = std::move(value);
      return;
    }
  }
  add_limited(record_, {std::string(key), std::move(value)});
}

void ScopedSpan::set_status(SpanStatus status, std::string message) {
  std::lock_guard lock(mu_);
  record_.status = status;
  record_.status_message = std::move(message);
}

void ScopedSpan::add_event(std::string name, std::vector<Attribute> attributes, Level level,
                           std::string_view target) {
  if (!enabled_) return;
  // Events pass the same filter as spans: a DEBUG event inside an exported span stays local.
  if (!span_enabled(target.empty() ? std::string_view(record_.target) : target, level)) return;
  std::lock_guard lock(mu_);
  if (ended_) return;
  // At the limit the earliest events stay and later ones are only counted.
  if (record_.events.size() >= event_limit()) {
    ++record_.dropped_events_count;
    return;
  }
  record_.events.push_back(SpanEvent{std::move(name), std::chrono::system_clock::now(), level,
                                     target.empty() ? record_.target : std::string(target),
                                     std::move(attributes)});
}

// Can be called before the destructor, which calls it again; the ended flag makes the second call
// return.
void ScopedSpan::end() {
  if (!enabled_) {
    ended_ = true;
    return;
  }
  std::lock_guard lock(mu_);
  if (ended_) return;
  // Set under the lock before the record is moved away, so a later set or add_event returns early
  // instead of writing to a moved-from record.
  ended_ = true;
  leave_current(current_);
  record_.end = std::chrono::system_clock::now();
  auto busy = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now() - started_);
  auto& r = record_;
  // These eight come last and count towards the limit. With a limit of 128 and 125 attributes
  // already set, the first three are kept and five are counted as dropped.
  add_limited(r, {"code.file.path", record_.code_file});
  add_limited(r, {"code.module.name", record_.target});
  add_limited(r, {"code.line.number", int64_t{record_.code_line}});
  // The thread id and name are those of the thread that ends the span, not the one that started
  // it.
  add_limited(r, {"thread.id", int64_t{gettid()}});
  add_limited(r, {"thread.name", current_thread_name()});
  add_limited(r, {"target", record_.target});
  add_limited(r, {"busy_ns", static_cast<int64_t>(busy.count())});
  add_limited(r, {"idle_ns", int64_t{0}});
  record_span(std::move(record_));
}

ExportSettings export_settings_from_env() {
  ExportSettings s;
  s.collector_base_url = env_text("TELEMETRY_COLLECTOR_URL");
  s.collector_token = Secret(env_text("TELEMETRY_COLLECTOR_TOKEN"));
  s.service_version = env_text("VEXORA_STUDIO_VERSION", "0.0.0");
  s.session_id = env_text("SESSION_ID");
  s.device_id = env_text("DEVICE_ID");
  s.resource_attributes = env_text("OTEL_RESOURCE_ATTRIBUTES");
  s.default_service_name = env_text("OTEL_SERVICE_NAME");
  std::string headers = env_text("OTEL_EXPORTER_OTLP_HEADERS");
  std::string trace_headers = env_text("OTEL_EXPORTER_OTLP_TRACES_HEADERS");
  // The trace-specific headers go first because add_headers keeps the first of equal names: "x=1"
  // for traces and "x=2" in general send x as 1.
  s.extra_headers = trace_headers.empty() ? headers
                    : headers.empty()     ? trace_headers
                                          : trace_headers + "," + headers;
  s.logs_endpoint = env_text("OTEL_EXPORTER_OTLP_LOGS_ENDPOINT");
  s.logs_headers = env_text("OTEL_EXPORTER_OTLP_LOGS_HEADERS");
  // Zero stays when the variable is unset or invalid, and log_export_settings reads it as a
  // request for its default limit.
  int64_t logs_timeout_ms = 0;
  env_number("OTEL_EXPORTER_OTLP_LOGS_TIMEOUT", logs_timeout_ms);
  s.logs_timeout = std::chrono::milliseconds(logs_timeout_ms);
  int64_t delay_ms = 0;
  env_number("OTEL_BSP_SCHEDULE_DELAY", delay_ms);
  if (delay_ms > 0) s.schedule_delay = std::chrono::milliseconds(delay_ms);
  env_number("OTEL_BSP_MAX_QUEUE_SIZE", s.max_queue_size);
  env_number("OTEL_BSP_MAX_EXPORT_BATCH_SIZE", s.max_export_batch_size);
  env_number("OTEL_SPAN_ATTRIBUTE_COUNT_LIMIT", s.span_attribute_count_limit);
  env_number("OTEL_SPAN_EVENT_COUNT_LIMIT", s.span_event_count_limit);
  return s;
}

bool init_telemetry(const ExportSettings& settings) {
  static std::atomic<bool> attempted{false};
  // Only the first call does any work. A later call returns false even when export is running, and
  // a failed first attempt is not repeated.
  if (attempted.exchange(true)) return false;
  if (settings.collector_base_url.empty() || settings.collector_token.empty()) {
    log::info(kTelemetryTarget,
              "Trace export is off: TELEMETRY_COLLECTOR_URL or TELEMETRY_COLLECTOR_TOKEN is not "
              "set");
    return false;
  }
  const std::string& base = settings.collector_base_url;
  bool scheme_ok = base.starts_with("https://") || base.starts_with("http://");
  // Without "://" the find result wraps round to 2, which is harmless because scheme_ok is then
  // false and the address is refused.
  size_t host_at = base.find("://") + 3;
  if (!scheme_ok || host_at >= base.size() || base[host_at] == '/' ||
      base.find_first_of(" \t\r\n") != std::string::npos) {
    std::fputs("Failed to setup OTEL span exporter: invalid collector address\n", stderr);
    return false;
  }
  auto* ex = new Exporter();  // lives for the rest of the process, like its export thread
  ex->settings = settings;
  ex->endpoint.url = base + "/v1/traces";
  ex->endpoint.timeout = settings.request_timeout;
  ex->endpoint.headers.emplace_back("authorization", "Bearer " + settings.collector_token.expose());
  // Added after the bearer header, so an extra header named authorization is skipped and the token
  // stays.
  add_headers(ex->endpoint.headers, settings.extra_headers);
  // Default resource first, then the variables, then the program's own attributes on top.
  auto& r = ex->resource;
  r.emplace_back("service.name", settings.default_service_name.empty()
                                     ? std::string("unknown_service")
                                     : settings.default_service_name);
  r.emplace_back("telemetry.sdk.language", "cpp");
  r.emplace_back("telemetry.sdk.name", "kestrin-telemetry");
  r.emplace_back("telemetry.sdk.version", "1.0.0");
  for (auto& [k, v] : parse_key_value_list(settings.resource_attributes)) {
    set_or_replace(r, std::move(k), std::move(v));
  }
  // Set last so that the resource variables cannot change them: even a configured service name is
  // replaced here. The telemetry.sdk entries above can still be replaced by those variables.
  set_or_replace(r, "service.name", "vexora-studio");
  set_or_replace(r, "service.version", settings.service_version);
  set_or_replace(r, "session_id", settings.session_id);
  set_or_replace(r, "device_id", settings.device_id);
  set_or_replace(r, "service.namespace", "kestrin");
  ex->batch = std::make_unique<BatchExport<SpanRecord>>(
      BatchLimits{settings.max_queue_size, settings.max_export_batch_size, settings.schedule_delay},
      [ex](std::vector<SpanRecord>&& batch, std::stop_token st) {
        export_spans(ex, std::move(batch), st);
      });
  // The thread starts before the pointer is published, so on failure nothing else holds the
  // exporter and it can be deleted.
  if (auto started = ex->batch->start("otlp-export"); !started) {
    std::fprintf(stderr, "Kestrin tracing init panicked: %s\n", started.error().c_str());
    delete ex;
    return false;
  }
  g_exporter.store(ex, std::memory_order_release);
  // The observer is set only after export is running, so log records are not offered as events
  // when setup fails.
  log::set_record_observer(on_log_record);
  return true;
}

// Returns true at once when export is off, as nothing is queued. Otherwise true means that the
// queue was emptied in time, not that the collector accepted the spans.
bool force_flush(std::chrono::milliseconds timeout) {
  Exporter* ex = g_exporter.load(std::memory_order_acquire);
  if (ex == nullptr) return true;
  return ex->batch->flush(timeout);
}

}  // namespace kestrin::telemetry
