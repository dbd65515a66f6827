/*
 * Finds each paired overwrite_file tag and returns its path, title and new content with the byte
 * span of the tag.
 */
#include "agent/actions/overwrite_file/block.hpp"

#include "agent/actions/file_tag/file_tag.hpp"
#include "common/regex.hpp"

namespace kestrin::agent::actions::overwrite_file {

namespace {

// A quoted ">" does not end the opening tag, and the lazy body stops at the first closing tag.
const regex::Pattern& overwrite_file_pattern() {
  static const regex::Pattern p(
      R"re((?s)<overwrite_file\s+((?:[^">]|"[^"]*")*)>(.*?)</overwrite_file>)re");
  return p;
}

}  // namespace

std::vector<Spanned<research::OverwriteFileBlock>> parse_overwrite_file_blocks(
    std::string_view text) {
  std::vector<Spanned<research::OverwriteFileBlock>> out;
  regex::for_each_match<1>(overwrite_file_pattern(), text, [&](const regex::Match<1>& m) {
    // Only the whole match is requested from the pattern; split_paired cuts it, given 14 for the
    // tag name and 17 for the closing tag.
    auto [attrs, body] = file_tag::split_paired(m.groups[0], 14, 17);
    research::OverwriteFileBlock b;
    b.path = file_tag::path_attribute(attrs);
    b.title = file_tag::title_attribute(attrs);
    b.code = file_tag::strip_one_newline(body);
    out.push_back({m.start, m.end, std::move(b)});
  });
  return out;
}

}  // namespace kestrin::agent::actions::overwrite_file
