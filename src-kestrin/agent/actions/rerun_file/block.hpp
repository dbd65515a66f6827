// The rerun_file tag: <rerun_file path="..." title="..."/>, self-closing. Paths are kept as
// written; they are checked where they are used.
#pragma once

#include <string_view>
#include <vector>

#include "agent/actions/spanned.hpp"
#include "research/parsed_block.hpp"

namespace kestrin::agent::actions::rerun_file {

std::vector<Spanned<research::RerunFileBlock>> parse_rerun_file_blocks(std::string_view text);

}  // namespace kestrin::agent::actions::rerun_file
