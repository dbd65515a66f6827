// Compaction of a conversation that no longer fits the model's context window: the older part
// of a session (everything before its last `uncompressed_turns` assistant steps) is summarised
// by the LLM into the session's one compaction summary, which folds in the previous summary;
// the message builder then shows the summary in place of the steps it covers. Steps are never
// changed or deleted. While the summary call runs the session's phase reads "compacting"; it is
// put back afterwards unless someone else set a phase meanwhile or the session was stopped.
//
// Thread-safety: safe from any thread; two compactions of one session are not kept apart (the
// unique session row makes a second first insert fail).
#pragma once

#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "agent/run/error/error.hpp"
#include "agent/run/services/services.hpp"
#include "db/compaction.hpp"
#include "db/research_steps.hpp"

namespace kestrin::agent::run::compaction {

using error::AgentError;

inline constexpr std::string_view kConversationTooLong =
    "The conversation has grown too long for the model's context window. Please start a new "
    "session to continue your analysis.";

// The system text of the summary call.
std::string_view compaction_system_text();

AgentError conversation_too_long_error();

// The session's summary row or none; error "Failed to load compaction summary".
std::expected<std::optional<kestrin::db::SessionCompactionSummaryRow>, AgentError>
load_compaction_summary(kestrin::db::Connection& conn, std::string_view session_id);

// The index of the first step that stays outside the summary (the prefix before it is
// summarised).
size_t compaction_boundary(const std::vector<kestrin::db::ResearchStepRow>& steps,
                           unsigned uncompressed_turns);

// True when a new summary was stored; false when there was nothing to summarise, the LLM call
// failed or the summary came back empty; an error for a database failure or a reply of tool
// calls.
std::expected<bool, AgentError> compact_session(
    const services::AgentServices& services, const kestrin::db::DbPool& pool,
    std::optional<std::string_view> team_id, std::string_view session_id,
    const std::vector<kestrin::db::ResearchStepRow>& steps, unsigned uncompressed_turns,
    std::stop_token st = {});

}  // namespace kestrin::agent::run::compaction
