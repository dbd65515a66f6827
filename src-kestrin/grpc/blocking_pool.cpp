#include "grpc/blocking_pool.hpp"

#include <algorithm>
#include <memory>
#include <system_error>

namespace kestrin::grpc {

BlockingPool::BlockingPool(unsigned threads) {
  // A pool without threads would leave every call waiting.
  threads = std::max(threads, 1u);
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

BlockingPool::~BlockingPool() { stop(); }

void BlockingPool::post(Job job) {
  {
    std::lock_guard lock(mu_);
    if (!stopping_) {
      queue_.push_back(std::move(job));
      cv_.notify_one();
      return;
    }
  }
  job(false);
}

void BlockingPool::post_long(Job job) {
  {
    std::lock_guard lock(mu_);
    if (!stopping_) {
      auto owned = std::make_shared<Job>(std::move(job));
      try {
        std::thread([this, owned] {
          (*owned)(true);
          *owned = nullptr;
          // Notified under the lock, so that stop() cannot return and destroy the pool before
          // this thread has let go of it.
          std::lock_guard done(mu_);
          --long_running_;
          long_done_.notify_all();
        }).detach();
        ++long_running_;
      } catch (const std::system_error&) {
        // No thread to be had: the job waits for one of the pool's own instead.
        queue_.push_back(std::move(*owned));
        cv_.notify_one();
      }
      return;
    }
  }
  job(false);
}

void BlockingPool::request_stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  stop_.request_stop();
  cv_.notify_all();
}

void BlockingPool::stop() {
  request_stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  std::unique_lock lock(mu_);
  long_done_.wait(lock, [&] { return long_running_ == 0; });
}

void BlockingPool::run() {
  for (;;) {
    Job job;
    bool work = false;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      job = std::move(queue_.front());
      queue_.pop_front();
      work = !stopping_;
    }
    job(work);
  }
}

}  // namespace kestrin::grpc
