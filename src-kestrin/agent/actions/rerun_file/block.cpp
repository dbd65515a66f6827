/*
 * Finds each self-closing rerun_file tag and returns its path and title, in either order, with the
 * byte span of the tag.
 */
#include "agent/actions/rerun_file/block.hpp"

#include "agent/actions/file_tag/file_tag.hpp"
#include "common/regex.hpp"

namespace kestrin::agent::actions::rerun_file {

namespace {

// Slashes inside a path are fine, as only "/" directly before ">" closes the tag, but a ">" within
// quotes prevents a match.
const regex::Pattern& rerun_file_pattern() {
  static const regex::Pattern p(R"re(<rerun_file\s+([^>]*)/>)re");
  return p;
}

}  // namespace

std::vector<Spanned<research::RerunFileBlock>> parse_rerun_file_blocks(std::string_view text) {
  std::vector<Spanned<research::RerunFileBlock>> out;
  regex::for_each_match<2>(rerun_file_pattern(), text, [&](const regex::Match<2>& m) {
    research::RerunFileBlock b;
    b.path = file_tag::path_attribute(m.groups[1]);
    b.title = file_tag::title_attribute(m.groups[1]);
    out.push_back({m.start, m.end, std::move(b)});
  });
  return out;
}

}  // namespace kestrin::agent::actions::rerun_file
