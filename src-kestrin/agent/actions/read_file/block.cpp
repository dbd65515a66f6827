/*
 * Finds each self-closing read_file tag and returns its trimmed path with the byte span of the
 * tag.
 */
#include "agent/actions/read_file/block.hpp"

#include "common/regex.hpp"
#include "common/utf8.hpp"

namespace kestrin::agent::actions::read_file {

namespace {

// The path must be the sole attribute, so a tag with a title as well does not match. The value may
// be empty or contain ">".
const regex::Pattern& read_file_pattern() {
  static const regex::Pattern p(R"re(<read_file\s+path="([^"]*)"\s*/>)re");
  return p;
}

}  // namespace

std::vector<Spanned<research::ReadFileBlock>> parse_read_file_blocks(std::string_view text) {
  std::vector<Spanned<research::ReadFileBlock>> out;
  regex::for_each_match<2>(read_file_pattern(), text, [&](const regex::Match<2>& m) {
    out.push_back({m.start, m.end, {std::string(utf8::trim(m.groups[1]))}});
  });
  return out;
}

}  // namespace kestrin::agent::actions::read_file
