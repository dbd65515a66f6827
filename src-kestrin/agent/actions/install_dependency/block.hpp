// The install_dependency tag: a title, the packages to install and the locations to find them in,
// each list one entry per line.
#pragma once

#include <string_view>
#include <vector>

#include "agent/actions/spanned.hpp"
#include "research/parsed_block.hpp"

namespace kestrin::agent::actions::install_dependency {

std::vector<Spanned<research::InstallDependencyBlock>> parse_install_dependency_blocks(
    std::string_view text);

}  // namespace kestrin::agent::actions::install_dependency
