// The four file-operation tags of a reply: read_file, edit_file, overwrite_file and rerun_file.
// Paths are data here and are kept exactly as written (read_file's path is the one trimmed
// value); they are checked where they are used.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/actions/spanned.hpp"
#include "research/parsed_block.hpp"

namespace kestrin::agent::actions::file_blocks {

std::vector<Spanned<research::ReadFileBlock>> parse_read_file_blocks(std::string_view text);
std::vector<Spanned<research::EditFileBlock>> parse_edit_file_blocks(std::string_view text);
std::vector<Spanned<research::OverwriteFileBlock>> parse_overwrite_file_blocks(
    std::string_view text);
std::vector<Spanned<research::RerunFileBlock>> parse_rerun_file_blocks(std::string_view text);

// Removes at most one line break ("\r\n" or "\n") at each end.
std::string_view strip_one_newline(std::string_view text);

}  // namespace kestrin::agent::actions::file_blocks
