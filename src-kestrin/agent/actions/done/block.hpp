// The done tag: the completion signal with its narrative, methodology, limitations and follow-up
// suggestions. The first paired tag wins over any self-closing one; only one done block counts.
#pragma once

#include <optional>
#include <string_view>

#include "agent/actions/spanned.hpp"
#include "research/parsed_block.hpp"

namespace kestrin::agent::actions::done {

std::optional<Spanned<research::DoneBlock>> parse_done_block(std::string_view text);

}  // namespace kestrin::agent::actions::done
