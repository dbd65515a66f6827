// BatchExport: the bounded queue and export thread behind every OTLP signal the program sends.
// Producers push records without waiting (a full queue drops the record and counts it); the
// export thread sends batches of at most `max_export_batch_size` every `schedule_delay`, at once
// when a batch is full, and on request by flush(). The export function runs on the export thread
// only, with no lock held.
// Thread-safety: push, flush and dropped are safe from any thread; start once, before use.
#pragma once

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <iterator>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "common/task.hpp"

namespace kestrin::telemetry {

struct BatchLimits {
  size_t max_queue_size = 2048;
  size_t max_export_batch_size = 512;
  std::chrono::milliseconds schedule_delay{5'000};
};

template <class Record>
class BatchExport {
 public:
  using ExportFn = std::function<void(std::vector<Record>&&, std::stop_token)>;

  BatchExport(BatchLimits limits, ExportFn fn) : limits_(limits), export_(std::move(fn)) {
    if (limits_.max_queue_size == 0) limits_.max_queue_size = 1;
    if (limits_.max_export_batch_size == 0) limits_.max_export_batch_size = 512;
    limits_.max_export_batch_size =
        std::min(limits_.max_export_batch_size, limits_.max_queue_size);
  }
  BatchExport(const BatchExport&) = delete;
  BatchExport& operator=(const BatchExport&) = delete;
  // Stops the export thread; records still queued are not sent.
  ~BatchExport() { task_ = Task<void>(); }

  // Starts the export thread, named `thread_name` (at most 15 characters). Error: why the thread
  // could not start.
  std::expected<void, std::string> start(std::string thread_name) {
    task_ = spawn(thread_name, [this, thread_name](std::stop_token st) { loop(thread_name, st); });
    // Only a task that could not start has finished already: the loop never ends by itself.
    if (task_.finished()) return std::unexpected(task_.await().error().message);
    return {};
  }

  // False when the queue was full and the record was dropped.
  bool push(Record record) {
    std::lock_guard lock(mu_);
    if (queue_.size() >= limits_.max_queue_size) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    queue_.push_back(std::move(record));
    if (queue_.size() >= limits_.max_export_batch_size) cv_.notify_one();
    return true;
  }

  // Sends everything queued now; true when the queue was emptied within `timeout`.
  bool flush(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    flush_requested_ = true;
    cv_.notify_one();
    return idle_cv_.wait_for(
        lock, timeout, [&] { return queue_.empty() && !exporting_ && !flush_requested_; });
  }

  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
  const BatchLimits& limits() const { return limits_; }

 private:
  void loop(const std::string& thread_name, std::stop_token st) {
    pthread_setname_np(pthread_self(), thread_name.substr(0, 15).c_str());
    std::unique_lock lock(mu_);
    while (!st.stop_requested()) {
      cv_.wait_for(lock, st, limits_.schedule_delay, [&] {
        return flush_requested_ || queue_.size() >= limits_.max_export_batch_size;
      });
      while (!queue_.empty() && !st.stop_requested()) {
        size_t n = std::min(queue_.size(), limits_.max_export_batch_size);
        std::vector<Record> batch(std::make_move_iterator(queue_.begin()),
                                  std::make_move_iterator(queue_.begin() + n));
        queue_.erase(queue_.begin(), queue_.begin() + n);
        exporting_ = true;
        lock.unlock();
        export_(std::move(batch), st);
        lock.lock();
        exporting_ = false;
      }
      flush_requested_ = false;
      idle_cv_.notify_all();
    }
  }

  BatchLimits limits_;
  ExportFn export_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::condition_variable idle_cv_;
  std::deque<Record> queue_;
  bool flush_requested_ = false;
  bool exporting_ = false;
  std::atomic<uint64_t> dropped_{0};
  // Declared last: stopped and joined before the members its loop uses go away.
  Task<void> task_;
};

}  // namespace kestrin::telemetry
