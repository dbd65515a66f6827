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

void write(Level level, std::string_view target, std::string message) {
  if (RecordObserver observe = g_observer.load(std::memory_order_acquire)) {
    observe(level, target, message);
  }
  State& st = state();
  std::unique_lock lock(st.mu);
  if (!st.sinks.empty()) {
    Record r{level, std::string(target), message};
    for (CaptureSink* s : st.sinks) s->push(r);
  }
  if (level < st.min_level) return;
  g_backend_callers.fetch_add(1, std::memory_order_seq_cst);
  if (Backend* backend = g_backend.load(std::memory_order_seq_cst)) {
    lock.unlock();
    backend->log(level, target, message);
    g_backend_callers.fetch_sub(1, std::memory_order_seq_cst);
    return;
  }
  g_backend_callers.fetch_sub(1, std::memory_order_seq_cst);
  if (!st.stderr_enabled) return;
  auto now = std::chrono::system_clock::now();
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
  if (!g_backend.compare_exchange_strong(expected, nullptr, std::memory_order_seq_cst)) return;
  while (g_backend_callers.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
}

void set_min_level(Level level) {
  std::lock_guard lock(state().mu);
  state().min_level = level;
}

void set_stderr_enabled(bool enabled) {
  std::lock_guard lock(state().mu);
  state().stderr_enabled = enabled;
}

void flush() {
  g_backend_callers.fetch_add(1, std::memory_order_seq_cst);
  if (Backend* backend = g_backend.load(std::memory_order_seq_cst)) backend->flush();
  g_backend_callers.fetch_sub(1, std::memory_order_seq_cst);
  std::lock_guard lock(state().mu);
  std::fflush(stderr);
}

CaptureSink::CaptureSink() : impl_(std::make_unique<Impl>()) {
  std::lock_guard lock(state().mu);
  state().sinks.push_back(this);
}

CaptureSink::~CaptureSink() {
  {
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
