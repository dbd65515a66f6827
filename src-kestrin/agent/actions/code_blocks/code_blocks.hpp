// Finds the three code blocks of a reply (execute_python, writeup, flarn_app), settles the kind of
// a block closed with another block's tag, and extracts its title, file name and code.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "research/action_records.hpp"

namespace kestrin::agent::actions::code_blocks {

struct CodeBlockMatch {
  std::size_t start = 0;
  std::size_t end = 0;
  std::string title;
  std::string code;
  std::optional<std::string> filename;
};

// `kind` is "execute_python", "writeup" or "flarn_app"; blocks of other settled kinds are left to
// the calls for those kinds, so three calls return every block exactly once.
std::vector<CodeBlockMatch> extract_code_blocks(std::string_view text, std::string_view kind);

research::CodeBlockFields to_fields(CodeBlockMatch&& m);

}  // namespace kestrin::agent::actions::code_blocks
