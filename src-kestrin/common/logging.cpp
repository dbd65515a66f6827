/*
 * Passes each record through fixed stages in write(): the observer first, outside the lock, then
 * the capture sinks under it, then the level check, and last either the installed back end or
 * standard error. Only that last stage gets escaped text. The settings and the sink list share one
 * mutex, while the observer and the back end are atomics that can be read without it.
 */
#include "common/logging.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

namespace kestrin::log {
namespace {

struct State {
  std::mutex mu;
  Level min_level = Level::Info;
  bool stderr_enabled = true;
  std::vector<CaptureSink*> sinks;
};

std::atomic<RecordObserver> g_observer{nullptr};
std::atomic<Backend*> g_backend{nullptr};
// Writers inside the back end: uninstall_backend waits for them to leave.
std::atomic<int> g_backend_callers{0};

State& state() {
  static State* s = new State();  // never destroyed: logging must work during static destruction
  return *s;
}

}  // namespace

struct CaptureSink::Impl {
  mutable std::mutex mu;
  std::vector<Record> records;
};

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace:
      return "TRACE";
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  return "?";
}

void set_record_observer(RecordObserver observer) {
  g_observer.store(observer, std::memory_order_release);
}

namespace {

bool is_c1_control(std::string_view text, size_t at) {
  return static_cast<unsigned char>(text[at]) == 0xC2 && at + 1 < text.size() &&
         static_cast<unsigned char>(text[at + 1]) >= 0x80 &&
         static_cast<unsigned char>(text[at + 1]) <= 0x9F;
}

}  // namespace

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if ((c < 0x20 && c != '\t') || c == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else if (is_c1_control(text, i)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
      // Skips the second byte, which the last branch would otherwise copy out raw on the next
      // pass.
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

void write(Level level, std::string_view target, std::string message) {
  if (RecordObserver observe = g_observer.load(std::memory_order_acquire)) {
    observe(level, target, message);
  }
  State& st = state();
  std::unique_lock lock(st.mu);
  if (!st.sinks.empty()) {
    Record r{level, std::string(target), message};
    // The state lock is held while each sink takes its own, so the lock order is state first, then
    // sink; code holding a sink's lock must not log.
    for (CaptureSink* s : st.sinks) s->push(r);
  }
  // Compares by declaration order in Level, so the enumerators must stay sorted from least to most
  // severe.
  if (level < st.min_level) return;
  // One record is one line: a line end or a terminal control inside an outside text (a name, a
  // path, a program's output) must not forge a line of its own.
  const bool plain = std::none_of(message.begin(), message.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7F || c == 0xC2;
  });
  if (!plain) message = escape_controls(message);
  // Counted before the pointer is read. With sequentially consistent order, either this thread
  // sees the pointer already cleared or uninstall_backend sees the count and waits; reading first
  // would leave a gap between the two.
  g_backend_callers.fetch_add(1, std::memory_order_seq_cst);
  if (Backend* backend = g_backend.load(std::memory_order_seq_cst)) {
    lock.unlock();
    backend->log(level, target, message);
    g_backend_callers.fetch_sub(1, std::memory_order_seq_cst);
    return;
  }
  g_backend_callers.fetch_sub(1, std::memory_order_seq_cst);
  // The lock is still held from here to the end, which keeps lines of concurrent writers from
  // mixing.
  if (!st.stderr_enabled) return;
  auto now = std::chrono::system_clock::now();
  // strftime stops at whole seconds, so the remainder is printed separately: 1700000000042 ms
  // leaves 42, shown as .042.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
  // A failed write (standard error closed, or a pipe whose reader has gone) loses the line and
  // nothing else: logging never throws into its caller.
  std::string line = fmt::format("{}.{:03d} [{}] {}: {}\n", when, static_cast<int>(ms.count()),
                                 level_name(level), target, message);
  (void)std::fwrite(line.data(), 1, line.size(), stderr);
}

bool install_backend(Backend* backend) {
  Backend* none = nullptr;
  return g_backend.compare_exchange_strong(none, backend, std::memory_order_seq_cst);
}

void uninstall_backend(Backend* backend) {
  Backend* expected = backend;
  // Clearing the pointer comes before the wait, so threads that arrive later find null and only
  // those already counted have to leave.
  if (!g_backend.compare_exchange_strong(expected, nullptr, std::memory_order_seq_cst)) return;
  while (g_backend_callers.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
}

void set_min_level(Level level) {
  std::lock_guard lock(state().mu);
  state().min_level = level;
}

bool wanted(Level level) {
  if (g_observer.load(std::memory_order_acquire) != nullptr) return true;
  State& st = state();
  std::lock_guard lock(st.mu);
  return !st.sinks.empty() || level >= st.min_level;
}

void set_stderr_enabled(bool enabled) {
  std::lock_guard lock(state().mu);
  state().stderr_enabled = enabled;
}

void flush() {
  // Follows the same count-then-read order as write(), and calls the back end without the state
  // lock, so its flush may log.
  g_backend_callers.fetch_add(1, std::memory_order_seq_cst);
  if (Backend* backend = g_backend.load(std::memory_order_seq_cst)) backend->flush();
  g_backend_callers.fetch_sub(1, std::memory_order_seq_cst);
  std::lock_guard lock(state().mu);
  std::fflush(stderr);
}

// Registers last, once impl_ exists, because another thread may push a record as soon as the lock
// is released.
CaptureSink::CaptureSink() : impl_(std::make_unique<Impl>()) {
  std::lock_guard lock(state().mu);
  state().sinks.push_back(this);
}

CaptureSink::~CaptureSink() {
  {
    // write() pushes under this same lock, so after the removal no thread can be using impl_,
    // which is destroyed next.
    std::lock_guard lock(state().mu);
    auto& v = state().sinks;
    v.erase(std::remove(v.begin(), v.end(), this), v.end());
  }
}

void CaptureSink::push(const Record& r) {
  std::lock_guard lock(impl_->mu);
  impl_->records.push_back(r);
}

std::vector<Record> CaptureSink::records() const {
  std::lock_guard lock(impl_->mu);
  return impl_->records;
}

bool CaptureSink::contains(std::string_view needle, std::string_view target) const {
  std::lock_guard lock(impl_->mu);
  return std::any_of(impl_->records.begin(), impl_->records.end(), [&](const Record& r) {
    return r.message.find(needle) != std::string::npos && (target.empty() || r.target == target);
  });
}

size_t CaptureSink::count(std::string_view needle) const {
  std::lock_guard lock(impl_->mu);
  return std::count_if(impl_->records.begin(), impl_->records.end(), [&](const Record& r) {
    return r.message.find(needle) != std::string::npos;
  });
}

void CaptureSink::clear() {
  std::lock_guard lock(impl_->mu);
  impl_->records.clear();
}

}  // namespace kestrin::log
