// The frame of reply parsing: removes code-fence lines, extracts thinking blocks and blanks them
// so no other tag is found inside, runs every tag parser over the blanked text, orders the blocks
// by position and turns the text between them into unwrapped blocks. Pure and thread-safe; it
// never fails, and a reply with content never comes back as nothing.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "research/parsed_block.hpp"

namespace kestrin::agent::actions::parsing {

using research::ParsedBlock;

struct PositionedBlock {
  std::size_t start = 0;
  std::size_t end = 0;
  ParsedBlock block;
};

std::vector<ParsedBlock> parse_blocks(std::string_view text);

// The reply with every line that holds only a Markdown code fence removed.
std::string remove_code_fences(std::string_view text);

// A copy of `text` in which every byte of the ranges but "\n" is an ASCII space. A range outside
// the text (std::out_of_range) or one that splits a character (std::logic_error) is a programming
// error; the ranges of parse_blocks are whole matches and never do either.
struct ByteRange {
  std::size_t start = 0;
  std::size_t end = 0;
};
std::string mask_ranges(std::string_view text, const std::vector<ByteRange>& ranges);

}  // namespace kestrin::agent::actions::parsing
