// The todos tag: the analysis plan. Only the last todos block of a reply counts; a plan without a
// usable item yields no block.
#pragma once

#include <optional>
#include <string_view>

#include "agent/actions/spanned.hpp"
#include "research/parsed_block.hpp"

namespace kestrin::agent::actions::todos {

std::optional<Spanned<research::TodosBlock>> parse_todos_block(std::string_view text);

}  // namespace kestrin::agent::actions::todos
