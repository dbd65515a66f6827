// The agent loop, the body of a session's agent task: makes sure the shared Python environment
// exists, then runs steps until an outcome ends the loop, the task is stopped, or a step fails,
// and finally writes what the session must show: the closing "Analysis complete" step, an error
// step (or the usage-limit step) with the status "error", or nothing when the outcome is handled
// elsewhere (a question to the user, a stop). It never fails towards its caller: an exception
// thrown inside it ends the loop as a failed step does.
//
// A loop compares its own generation (handed to it at start) with the session's current one
// before it writes its ending: a loop whose session has been taken over by a newer task, or whose
// task was stopped and removed, writes no closing step and no status; a loop that was replaced
// also leaves the session's phase to the new task. A loop whose session was deleted while it ran
// ends on the first write that the missing session refuses (or anything else that fails) with an
// info line and nothing more: no step, no status, no ending kept for later. Thread-safety: one
// loop per task.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "agent/run/services/services.hpp"

namespace kestrin::agent::run::loop {

inline constexpr std::string_view kRepeatedTruncation =
    "The model repeatedly produced output that was too long to complete. Talk to your model "
    "provider about increasing the maximum response tokens.";

struct LoopInputs {
  const services::AgentServices& services;
  kestrin::db::DbPool pool;
  std::string session_id;
  // This task's generation, and the session's current generation as the registry holds it now
  // (unset: the loop is always current).
  uint64_t generation = 0;
  std::function<std::optional<uint64_t>()> current_generation;
  std::stop_token st;
};

// The system step content the loop writes: exactly content_type, event, message and title.
nlohmann::json system_step(std::string_view event, std::optional<std::string_view> message,
                           std::optional<std::string_view> title);

void run_loop(const LoopInputs& in);

// The closing "done" step, the status "done", and the phase cleared.
void finalize_session_done(const services::AgentServices& services, const kestrin::db::DbPool& pool,
                           std::string_view session_id);

}  // namespace kestrin::agent::run::loop
