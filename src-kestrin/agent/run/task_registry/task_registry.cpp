#include "agent/run/task_registry/task_registry.hpp"

#include <thread>

#include "common/logging.hpp"

namespace kestrin::agent::run::task_registry {

namespace {
constexpr std::string_view kTaskRegistryTarget = "kestrin::agent::task_registry";
}  // namespace

std::string_view stop_outcome_name(StopOutcome outcome) {
  switch (outcome) {
    case StopOutcome::NoTask:
      return "no task";
    case StopOutcome::Ended:
      return "ended";
    case StopOutcome::TimedOut:
      return "timed out";
  }
  return "no task";
}

SessionTaskRegistry::SessionTaskRegistry() = default;

SessionTaskRegistry::~SessionTaskRegistry() {
  stop_all(std::chrono::steady_clock::duration::zero());
}

uint64_t SessionTaskRegistry::start(std::string session_id, SessionTaskBody body) {
  std::lock_guard lock(mu_);
  const uint64_t generation = next_generation_++;
  // The task's own end takes the lock, so it cannot look for its entry before it is inserted.
  Task<void> task = spawn("agent " + session_id, [this, session_id, generation,
                                                  body = std::move(body)](std::stop_token st) {
    // Removes the entry even when the body throws; the task's own
    // error value still records the failure.
    struct OnEnd {
      SessionTaskRegistry* self;
      const std::string& id;
      uint64_t generation;
      ~OnEnd() { self->finished(id, generation); }
    } on_end{this, session_id, generation};
    body(st, generation);
  });
  auto [it, inserted] = entries_.try_emplace(std::move(session_id));
  if (!inserted) {
    it->second.task.stop();
    retired_.adopt(std::move(it->second.task));
  }
  it->second.generation = generation;
  it->second.task = std::move(task);
  return generation;
}

void SessionTaskRegistry::finished(const std::string& session_id, uint64_t generation) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(session_id);
  if (it == entries_.end() || it->second.generation != generation) return;
  // Runs on the task's own thread, which cannot join itself: the group joins it later.
  retired_.adopt(std::move(it->second.task));
  entries_.erase(it);
}

std::optional<uint64_t> SessionTaskRegistry::lookup(std::string_view session_id) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(session_id);
  if (it == entries_.end()) return std::nullopt;
  return it->second.generation;
}

StopOutcome SessionTaskRegistry::stop(std::string_view session_id,
                                      std::chrono::steady_clock::duration timeout) {
  Task<void> task;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(session_id);
    if (it == entries_.end()) return StopOutcome::NoTask;
    task = std::move(it->second.task);
    entries_.erase(it);
  }
  task.stop();
  if (!task.join_for(timeout)) {
    log::warn(kTaskRegistryTarget,
              "Session task for {} did not finish within {}s after cancellation", session_id,
              std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
    // A thread cannot be cut short: it is asked to stop (every wait of the loop ends promptly
    // then) and joined by the group once it has ended.
    retired_.adopt(std::move(task));
    return StopOutcome::TimedOut;
  }
  if (auto r = task.await(); !r && r.error().kind == TaskError::Kind::Panicked) {
    log::warn(kTaskRegistryTarget, "Session task for {} panicked: {}", session_id,
              r.error().message);
  }
  return StopOutcome::Ended;
}

bool SessionTaskRegistry::wait_for_idle(std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    bool current = false;
    {
      std::lock_guard lock(mu_);
      current = !entries_.empty();
    }
    if (!current && retired_.wait_for(std::chrono::steady_clock::duration::zero())) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::vector<std::string> SessionTaskRegistry::stop_all(std::chrono::steady_clock::duration limit) {
  {
    std::lock_guard lock(mu_);
    for (auto& [_, entry] : entries_) {
      entry.task.stop();
      retired_.adopt(std::move(entry.task));
    }
    entries_.clear();
  }
  return retired_.stop_and_wait(limit);
}

}  // namespace kestrin::agent::run::task_registry
