// The read_file tag: <read_file path="..."/>, path first and only. The path is data here, kept with
// white space trimmed at both ends; it is checked where it is used.
#pragma once

#include <string_view>
#include <vector>

#include "agent/actions/spanned.hpp"
#include "research/parsed_block.hpp"

namespace kestrin::agent::actions::read_file {

std::vector<Spanned<research::ReadFileBlock>> parse_read_file_blocks(std::string_view text);

}  // namespace kestrin::agent::actions::read_file
