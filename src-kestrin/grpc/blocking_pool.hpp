// The threads on which the gRPC methods do work that waits (databases, files, stores, child
// processes), so that the framework's own threads only move bytes. A job is told whether to work:
// once the pool stops, the jobs still queued are told not to, and answer their calls at once.
//
// Short work (a query, a file, a store) queues for the pool's fixed threads. Long work (a Python
// run, an install, an environment's creation, a preview's start) waits for slots of its own that
// may be taken for minutes: each such job gets a thread of its own, so that however many of them
// wait, none holds a thread the short work needs.
//
// Thread-safety: post(), post_long() and stop_token() from any thread; stop() from one thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace kestrin::grpc {

class BlockingPool {
 public:
  // `work` is true unless the pool is stopping.
  using Job = std::function<void(bool work)>;

  explicit BlockingPool(unsigned threads);
  // Stops and joins.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues `job`; once the pool is stopping it runs at once, on the caller's thread, told not to
  // work.
  void post(Job job);
  // Runs `job` on a thread of its own, started now; once the pool is stopping it runs at once, on
  // the caller's thread, told not to work.
  void post_long(Job job);
  // Requested when the pool begins to stop; the jobs' long waits watch it.
  std::stop_token stop_token() const { return stop_.get_token(); }
  // Requests the stop, so that running jobs end and queued ones are told not to work; the threads
  // go on until the queue is empty. Does not wait.
  void request_stop();
  // request_stop(), then waits for every thread, the long jobs' included. Idempotent.
  void stop();

 private:
  void run();

  std::stop_source stop_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> queue_;  // guarded by mu_
  bool stopping_ = false;  // guarded by mu_
  // Long jobs whose threads have not yet ended; their threads are detached and tell the pool as
  // their very last step.
  size_t long_running_ = 0;  // guarded by mu_
  std::condition_variable long_done_;
  std::vector<std::thread> threads_;
};

}  // namespace kestrin::grpc
