// The overwrite_file tag: path and title attributes, and its whole body as the new file content
// with one line break removed at either end. Paths are kept as written; they are checked where they
// are used.
#pragma once

#include <string_view>
#include <vector>

#include "agent/actions/spanned.hpp"
#include "research/parsed_block.hpp"

namespace kestrin::agent::actions::overwrite_file {

std::vector<Spanned<research::OverwriteFileBlock>> parse_overwrite_file_blocks(
    std::string_view text);

}  // namespace kestrin::agent::actions::overwrite_file
