// InFlight: a count of operations under way, each admitted only while fewer than a cap are.
// Routes that hold a worker thread while an outside service answers (the telemetry proxy, the
// connectivity test) use it so that a service that never answers cannot take every worker.
//
// Thread-safety: safe from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <optional>
#include <utility>

namespace kestrin {

class InFlight {
 public:
  // Counts one operation while it lives.
  class [[nodiscard]] Admission {
   public:
    Admission(Admission&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Admission& operator=(Admission&&) = delete;
    Admission(const Admission&) = delete;
    ~Admission() {
      if (owner_ != nullptr) owner_->count_.fetch_sub(1, std::memory_order_acq_rel);
    }

   private:
    friend class InFlight;
    explicit Admission(InFlight* owner) : owner_(owner) {}
    InFlight* owner_;
  };

  InFlight() = default;
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

  // Admits one more operation unless `cap` are under way already. REQUIRES: the InFlight
  // outlives the admission.
  std::optional<Admission> admit(size_t cap) {
    if (count_.fetch_add(1, std::memory_order_acq_rel) >= cap) {
      count_.fetch_sub(1, std::memory_order_acq_rel);
      return std::nullopt;
    }
    return Admission(this);
  }

  size_t count() const { return count_.load(std::memory_order_acquire); }

 private:
  std::atomic<size_t> count_{0};
};

}  // namespace kestrin
