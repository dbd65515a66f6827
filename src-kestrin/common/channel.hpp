// A channel of values between tasks: many senders, one receiver, first in first out.
//
// Unbounded (the default), a send never waits. Bounded, a send waits for room until the receiver
// takes an item, the receiver goes away or the sender's stop token is stopped; try_send never
// waits. A send after the receiver has gone is dropped and reports false. The receiver sees the
// channel closed once every sender is gone and the queue is drained; its waits end early when
// their stop token is stopped.
//
// Senders are copyable (each copy counts as a sender until it is destroyed or reset) and may be
// used from any thread. A Receiver is movable, not copyable, and used by one thread at a time;
// when it is destroyed or assigned over, its channel is released: queued items are dropped and
// every later send to that channel is refused.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace kestrin {

namespace channel_detail {

template <class T>
struct State {
  std::mutex mu;
  std::condition_variable readable;  // an item or the end: the receiver waits on it
  std::condition_variable writable;  // room or the receiver's end: bounded senders wait on it
  std::deque<T> queue;
  std::optional<std::size_t> capacity;
  std::size_t senders = 0;
  bool receiver_alive = true;

  bool full() const { return capacity && queue.size() >= *capacity; }
};

// Wakes the waiters of a state when a stop token is stopped. The callback locks the state's
// mutex, so it is registered before the waiter takes the lock and destroyed after it lets go.
template <class T>
struct Wake {
  State<T>* state;
  std::condition_variable State<T>::*cv;
  void operator()() const {
    std::lock_guard lock(state->mu);
    (state->*cv).notify_all();
  }
};

}  // namespace channel_detail

template <class T>
class Sender;
template <class T>
class Receiver;

// A new channel with one sender and its receiver; `capacity` bounds the queue (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::optional<std::size_t> capacity = std::nullopt);

template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& o) : state_(o.state_) {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    ++state_->senders;
  }
  Sender(Sender&& o) noexcept : state_(std::move(o.state_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~Sender() { reset(); }

  // Queues `item`; false when it was dropped (the receiver has gone, or `st` was stopped while a
  // bounded channel was full).
  bool send(T item, std::stop_token st = {}) const {
    if (!state_) return false;
    using Wake = channel_detail::Wake<T>;
    std::optional<std::stop_callback<Wake>> wake;
    if (state_->capacity && st.stop_possible()) {
      wake.emplace(st, Wake{state_.get(), &channel_detail::State<T>::writable});
    }
    {
      std::unique_lock lock(state_->mu);
      state_->writable.wait(
          lock, [&] { return !state_->receiver_alive || !state_->full() || st.stop_requested(); });
      if (!state_->receiver_alive || state_->full()) return false;
      state_->queue.push_back(std::move(item));
    }
    state_->readable.notify_one();
    return true;
  }

  // Queues `item` only if that needs no wait.
  bool try_send(T item) const {
    if (!state_) return false;
    {
      std::lock_guard lock(state_->mu);
      if (!state_->receiver_alive || state_->full()) return false;
      state_->queue.push_back(std::move(item));
    }
    state_->readable.notify_one();
    return true;
  }

  // True when nothing sent from now on can reach a receiver.
  bool closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mu);
    return !state_->receiver_alive;
  }

  // Gives up this sending end at once (as destruction would).
  void reset() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mu);
      --state_->senders;
    }
    state_->readable.notify_all();
    state_.reset();
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> make_channel<T>(std::optional<std::size_t>);
  explicit Sender(std::shared_ptr<channel_detail::State<T>> s) : state_(std::move(s)) {
    std::lock_guard lock(state_->mu);
    ++state_->senders;
  }
  std::shared_ptr<channel_detail::State<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&& o) noexcept = default;
  // The receiver it replaces is gone: its senders' items are dropped from then on.
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      release();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { release(); }

  // The next item; none when the channel is closed and drained, or when `st` is stopped while
  // nothing is queued (a stop ends a wait, it never drops an item that is there).
  std::optional<T> recv(std::stop_token st = {}) {
    if (!state_) return std::nullopt;
    using Wake = channel_detail::Wake<T>;
    std::optional<std::stop_callback<Wake>> wake;
    if (st.stop_possible())
      wake.emplace(st, Wake{state_.get(), &channel_detail::State<T>::readable});
    std::optional<T> item;
    {
      std::unique_lock lock(state_->mu);
      state_->readable.wait(lock, [&] {
        return !state_->queue.empty() || state_->senders == 0 || st.stop_requested();
      });
      if (state_->queue.empty()) return std::nullopt;
      item.emplace(std::move(state_->queue.front()));
      state_->queue.pop_front();
    }
    if (state_->capacity) state_->writable.notify_one();
    return item;
  }

  // The next item, waiting no later than `deadline`; none when nothing came by then or the
  // channel is closed and drained (closed() tells which).
  std::optional<T> recv_until(std::chrono::steady_clock::time_point deadline) {
    if (!state_) return std::nullopt;
    std::optional<T> item;
    {
      std::unique_lock lock(state_->mu);
      state_->readable.wait_until(lock, deadline,
                                  [&] { return !state_->queue.empty() || state_->senders == 0; });
      if (state_->queue.empty()) return std::nullopt;
      item.emplace(std::move(state_->queue.front()));
      state_->queue.pop_front();
    }
    if (state_->capacity) state_->writable.notify_one();
    return item;
  }

  // The next item if one is queued now.
  std::optional<T> try_recv() {
    if (!state_) return std::nullopt;
    std::optional<T> item;
    {
      std::lock_guard lock(state_->mu);
      if (state_->queue.empty()) return std::nullopt;
      item.emplace(std::move(state_->queue.front()));
      state_->queue.pop_front();
    }
    if (state_->capacity) state_->writable.notify_one();
    return item;
  }

  // True once every sender is gone and nothing is left to take.
  bool closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mu);
    return state_->senders == 0 && state_->queue.empty();
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> make_channel<T>(std::optional<std::size_t>);
  explicit Receiver(std::shared_ptr<channel_detail::State<T>> s) : state_(std::move(s)) {}

  void release() noexcept {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mu);
      state_->receiver_alive = false;
      state_->queue.clear();
    }
    state_->writable.notify_all();
    state_.reset();
  }

  std::shared_ptr<channel_detail::State<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::optional<std::size_t> capacity) {
  auto s = std::make_shared<channel_detail::State<T>>();
  if (capacity) s->capacity = *capacity == 0 ? 1 : *capacity;
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace kestrin
