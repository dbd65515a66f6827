// The conversation the model sees on each turn, rebuilt from the stored steps: human prompts
// (with their expanded skills), the model's earlier replies, and the results of executed actions
// as <result> blocks followed by the fixed "Continue." line; steps covered by the session's
// compaction summary are replaced by one summary message; up to four prompt-cache markers; and
// the workspace context as the last message. A conversation opens with a user turn: when the
// session's first steps are lost, its question (or a note that it is lost) stands in front of the
// first reply. Read-only: it writes nothing.
//
// Thread-safety: safe from any thread, each caller with its own connection.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/code_steps/result_render/result_render.hpp"
#include "agent/context/workspace_context/workspace_context.hpp"
#include "agent/run/error/error.hpp"
#include "db/research_steps.hpp"
#include "llm/records.hpp"

namespace kestrin::agent::run::messages {

using error::AgentError;

struct MessageSources {
  context::workspace_context::WorkspaceSources workspace;
  code_steps::result_render::Summarizer
      summarize;  // unset: code_steps::executors::basic_summarize_result
};

// Errors: "Failed to load compaction summary", "Failed to load project artifact listing".
std::expected<std::vector<llm::LlmMessage>, AgentError> build_messages(
    kestrin::db::Connection& conn, std::string_view session_id,
    std::optional<std::string_view> project_id,
    const std::vector<kestrin::db::ResearchStepRow>& steps, std::string_view app_data_path,
    const MessageSources& sources = {});

// A copy of `first`, then of every message of `messages`, then (when `with_prefill` is set and
// `prefill` is not empty) an assistant message holding `prefill`.
std::vector<llm::LlmMessage> messages_with_prefill(const llm::LlmMessage& first,
                                                   const std::vector<llm::LlmMessage>& messages,
                                                   std::string_view prefill, bool with_prefill);

// The summed byte length of the texts of the messages (system, user text or text parts,
// assistant text).
size_t total_chars(const std::vector<llm::LlmMessage>& messages);

// The "Existing project artifacts" text for (path, latest version) pairs; none for no pair.
std::optional<std::string> artifact_listing_text(
    const std::vector<std::pair<std::string, int32_t>>& artifacts);

}  // namespace kestrin::agent::run::messages
