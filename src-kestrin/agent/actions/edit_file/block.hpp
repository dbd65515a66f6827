// The edit_file tag: path, title and replace_all attributes, and the first old_string and
// new_string elements of its body, each with one line break removed at either end. Paths are kept
// as written; they are checked where they are used.
#pragma once

#include <string_view>
#include <vector>

#include "agent/actions/spanned.hpp"
#include "research/parsed_block.hpp"

namespace kestrin::agent::actions::edit_file {

std::vector<Spanned<research::EditFileBlock>> parse_edit_file_blocks(std::string_view text);

}  // namespace kestrin::agent::actions::edit_file
