// AgentServices: what every agent task of the process shares — the application data folder, the
// LLM client, the session phase registry, the executors of the other subsystems, the team lookup
// the gateway bills, where thinking text goes, and the agent's settings. The backend builds one
// at start; tests build their own with their fakes.
//
// Thread-safety: immutable once built; every member is safe from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "agent/actions/thinking/stream.hpp"
#include "agent/code_steps/executors/executors.hpp"
#include "agent/run/session_phase/session_phase.hpp"
#include "db/pool.hpp"
#include "db/research_steps.hpp"
#include "llm/client.hpp"

namespace kestrin::agent::run::services {

// The hosted team id for the program's own team id; none when there is no match or the lookup
// fails (it logs its own failures).
using TeamResolver = std::function<std::optional<std::string>(std::string_view internal_team_id,
                                                              const kestrin::db::DbPool& pool)>;

struct AgentSettings {
  llm::LlmModel model = llm::LlmModel::Sonnet;
  uint32_t max_tokens = 16384;
  // Retries of a step write whose number a concurrent writer took.
  kestrin::db::AppendStepSettings step_writes;
  // Messages the thinking channel holds before the reply's forwarding waits for the display.
  size_t thinking_channel_capacity = 1024;
  // The least time between two thinking messages of one session.
  std::chrono::milliseconds thinking_interval = actions::thinking::kDefaultThinkingInterval;
};

struct AgentServices {
  std::string app_data_path;
  std::shared_ptr<const llm::LlmClient> llm;
  std::shared_ptr<session_phase::SessionPhaseRegistry> phases =
      std::make_shared<session_phase::SessionPhaseRegistry>();
  code_steps::executors::Executors executors;
  TeamResolver resolve_team_id;
  // Unset: the process-wide preview socket broadcast.
  actions::thinking::ThinkingBroadcast broadcast;
  AgentSettings settings;

  // The hosted team id, or none (also without a resolver).
  std::optional<std::string> resolve_team(std::string_view team_id,
                                          const kestrin::db::DbPool& pool) const;
  void set_phase(std::string_view session_id, std::optional<std::string_view> phase) const {
    phases->set_session_phase(session_id, phase);
  }
};

// What the executors of one step's blocks share: the session, its project and team, the user's
// standing context, the pool and the task's stop token.
struct ActionContext {
  const AgentServices& services;
  const kestrin::db::DbPool& pool;
  std::string_view session_id;
  std::string_view project_id;
  std::string_view team_id;  // the session's own team id; empty when none
  std::string_view user_context;
  std::stop_token st;
};

}  // namespace kestrin::agent::run::services
