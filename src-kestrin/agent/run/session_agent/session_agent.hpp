// SessionAgent: starting and stopping the agent task of a research session. Each session has at
// most one current task (the session task registry); a start replaces and stops the session's
// older task, a stop asks the task to stop and waits a bounded time, and says which of "no
// task", "ended" and "timed out" happened so that each caller decides for itself. Each task runs
// the agent loop inside its "agent.run_loop" span with its own generation, which the loop
// compares with the session's current one before it writes its ending.
//
// The backend owns one SessionAgent and installs it for the process-wide functions below; tests
// build their own. Thread-safety: safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/run/services/services.hpp"
#include "agent/run/task_registry/task_registry.hpp"
#include "common/instance_slot.hpp"

namespace kestrin::agent::run::session_agent {

using task_registry::StopOutcome;

class SessionAgent {
 public:
  // REQUIRES: `services->llm` and `registry` are not null.
  SessionAgent(std::shared_ptr<const services::AgentServices> services,
               std::shared_ptr<task_registry::SessionTaskRegistry> registry);

  // Starts the session's agent loop as its current task and returns its generation; never waits
  // for a task.
  uint64_t start_session_task(std::string session_id, kestrin::db::DbPool pool);
  // Stops the session's task, waiting at most `timeout_seconds` for its end.
  StopOutcome stop_session_task(std::string_view session_id, uint64_t timeout_seconds);
  StopOutcome stop_session_task_for(std::string_view session_id,
                                    std::chrono::steady_clock::duration timeout);
  // The generation of the session's current task.
  std::optional<uint64_t> lookup_session_entry(std::string_view session_id) const;

  const services::AgentServices& services() const { return *services_; }
  task_registry::SessionTaskRegistry& registry() const { return *registry_; }

 private:
  std::shared_ptr<const services::AgentServices> services_;
  std::shared_ptr<task_registry::SessionTaskRegistry> registry_;
};

// Installs the backend's SessionAgent for the functions below.
std::optional<InstanceSlot<SessionAgent>::Installation> install_session_agent(
    std::shared_ptr<SessionAgent> agent);
std::shared_ptr<SessionAgent> session_agent();

// The process-wide forms over the installed SessionAgent; without one, a start does nothing
// (logged) and a stop finds no task.
void start_session_task(std::string session_id, kestrin::db::DbPool pool);
StopOutcome stop_session_task(std::string_view session_id, uint64_t timeout_seconds);
std::optional<uint64_t> lookup_session_entry(std::string_view session_id);

}  // namespace kestrin::agent::run::session_agent
