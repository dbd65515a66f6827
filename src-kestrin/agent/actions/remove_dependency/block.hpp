// The remove_dependency tag: a title and the packages to remove, one per line.
#pragma once

#include <string_view>
#include <vector>

#include "agent/actions/spanned.hpp"
#include "research/parsed_block.hpp"

namespace kestrin::agent::actions::remove_dependency {

std::vector<Spanned<research::RemoveDependencyBlock>> parse_remove_dependency_blocks(
    std::string_view text);

}  // namespace kestrin::agent::actions::remove_dependency
