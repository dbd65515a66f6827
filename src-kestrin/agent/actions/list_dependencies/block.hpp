// The list_dependencies tag, self-closing or paired with an optional title.
#pragma once

#include <string_view>
#include <vector>

#include "agent/actions/spanned.hpp"
#include "research/parsed_block.hpp"

namespace kestrin::agent::actions::list_dependencies {

std::vector<Spanned<research::ListDependenciesBlock>> parse_list_dependencies_blocks(
    std::string_view text);

}  // namespace kestrin::agent::actions::list_dependencies
