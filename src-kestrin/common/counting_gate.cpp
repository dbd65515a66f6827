/*
 * Admits callers up to a limit and queues the rest in arrival order. A place passes straight from
 * a leaving holder to the front waiter, so holding_ stays unchanged in that hand-over and a free
 * place never coexists with a queue.
 */
#include "common/counting_gate.hpp"

namespace kestrin {

std::optional<CountingGate::Pass> CountingGate::try_enter() {
  std::lock_guard lock(mu_);
  if (holding_ >= limit_ || !waiters_.empty()) return std::nullopt;
  ++holding_;
  return Pass(this);
}

std::optional<CountingGate::Pass> CountingGate::enter(std::stop_token st) {
  std::unique_lock lock(mu_);
  if (holding_ < limit_ && waiters_.empty()) {
    ++holding_;
    return Pass(this);
  }
  Waiter self;
  auto place = waiters_.insert(waiters_.end(), &self);
  // A leaving holder hands its place to the first waiter directly, so a newcomer never overtakes
  // the line.
  cv_.wait(lock, st, [&] { return self.admitted; });
  if (self.admitted) return Pass(this);
  // Not admitted means leave() has not popped this entry, so place is still valid.
  waiters_.erase(place);
  return std::nullopt;
}

size_t CountingGate::holding() const {
  std::lock_guard lock(mu_);
  return holding_;
}

size_t CountingGate::waiting() const {
  std::lock_guard lock(mu_);
  return waiters_.size();
}

void CountingGate::leave() {
  {
    std::lock_guard lock(mu_);
    if (waiters_.empty()) {
      --holding_;
      return;
    }
    waiters_.front()->admitted = true;
    waiters_.pop_front();
  }
  // All waiters share cv_, so a single wake-up could reach a thread that was not admitted.
  cv_.notify_all();
}

}  // namespace kestrin
