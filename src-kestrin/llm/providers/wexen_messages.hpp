// The gateway's chat-completion form of a conversation: one JSON object per message, in order,
// with text and image parts, prompt-cache marks, assistant tool calls and tool results. Pure;
// it cannot fail. Objects are std::map-ordered, so they serialise with their keys ascending.
#pragma once

#include <nlohmann/json.hpp>
#include <vector>

#include "llm/records.hpp"

namespace kestrin::llm::providers::wexen {

nlohmann::json build_wexen_messages(const std::vector<LlmMessage>& messages);

}  // namespace kestrin::llm::providers::wexen
