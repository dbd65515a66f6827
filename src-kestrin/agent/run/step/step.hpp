// One agent step, one turn of the agent: builds the prompt and the conversation from what is
// stored, asks the LLM for the next reply (compacting the conversation when it no longer fits),
// stores the reply, carries out its action blocks in reply order, and tells the loop whether to
// go on. Everything the agent remembers between steps is in the database.
//
// The task's stop token is read after the messages are built, after the reply arrives, and after
// each executed block; every wait in between (the LLM call, a compaction call, an executor) ends
// promptly once it is stopped, and the step then returns Interrupted without storing the reply.
// Thread-safety: one step of a session runs at a time; different sessions' steps run freely.
#pragma once

#include <expected>
#include <stop_token>
#include <string_view>

#include "agent/run/error/error.hpp"
#include "agent/run/services/services.hpp"
#include "telemetry/telemetry.hpp"

namespace kestrin::agent::run::step {

enum class StepOutcome { Continue, Done, Waiting, Stopped, Interrupted, Truncated };

// "Continue", "Done", ...
std::string_view outcome_name(StepOutcome outcome);

struct StepInputs {
  const services::AgentServices& services;
  const kestrin::db::DbPool& pool;
  std::string_view session_id;
  std::stop_token st;
  // The step's span, marked when a continuation is given up.
  telemetry::ScopedSpan* span = nullptr;
};

// The cut-off notice the model reads on its next turn, for a reply of `chars` characters.
std::string cut_off_notice(size_t chars);
inline constexpr std::string_view kTruncatedUserNotice =
    "This step's response was truncated due to the model's response limit. The agent will try "
    "the request again with smaller steps.";

std::expected<StepOutcome, error::AgentError> run_next_step_body(const StepInputs& in);

}  // namespace kestrin::agent::run::step
