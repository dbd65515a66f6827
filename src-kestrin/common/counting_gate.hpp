// CountingGate: lets at most a fixed number of holders through at once; the others wait their
// turn, first come first served, until a holder leaves or their stop token is stopped. For work
// that costs a whole process each (Python runs), where a burst must queue instead of starting
// everything together.
//
// Thread-safety: safe from any thread. A Pass is one thread's at a time and may be moved.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace kestrin {

class CountingGate {
 public:
  // Holds one place while it lives.
  class [[nodiscard]] Pass {
   public:
    Pass(Pass&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
    Pass& operator=(Pass&&) = delete;
    Pass(const Pass&) = delete;
    ~Pass() {
      if (gate_ != nullptr) gate_->leave();
    }

   private:
    friend class CountingGate;
    explicit Pass(CountingGate* gate) : gate_(gate) {}
    CountingGate* gate_;
  };

  // REQUIRES: limit >= 1 (a limit of 0 is taken as 1: a gate that lets nothing through would
  // only ever hang its callers).
  explicit CountingGate(size_t limit) : limit_(limit == 0 ? 1 : limit) {}
  CountingGate(const CountingGate&) = delete;
  CountingGate& operator=(const CountingGate&) = delete;

  size_t limit() const { return limit_; }

  // A place at once when one is free and nobody waits for one; none when it would have to wait.
  std::optional<Pass> try_enter();
  // Waits for a place; none when `st` is stopped first. REQUIRES: the gate outlives the pass.
  std::optional<Pass> enter(std::stop_token st);

  // Places held, and callers waiting for one.
  size_t holding() const;
  size_t waiting() const;

 private:
  struct Waiter {
    bool admitted = false;
  };
  void leave();

  const size_t limit_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  size_t holding_ = 0;          // guarded by mu_
  std::list<Waiter*> waiters_;  // guarded by mu_; the first in line first
};

}  // namespace kestrin
