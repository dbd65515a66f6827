// The package tags of a reply: install_dependency, remove_dependency and list_dependencies.
// Package names are taken line by line as written; validity is decided when a block runs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/actions/spanned.hpp"
#include "research/parsed_block.hpp"

namespace kestrin::agent::actions::dependency_blocks {

std::vector<Spanned<research::InstallDependencyBlock>> parse_install_dependency_blocks(
    std::string_view text);
std::vector<Spanned<research::RemoveDependencyBlock>> parse_remove_dependency_blocks(
    std::string_view text);
std::vector<Spanned<research::ListDependenciesBlock>> parse_list_dependencies_blocks(
    std::string_view text);

// The non-empty lines of `text`, each trimmed at both ends.
std::vector<std::string> parse_dependency_lines(std::string_view text);

}  // namespace kestrin::agent::actions::dependency_blocks
