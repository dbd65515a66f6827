/*
 * Parses the paired edit_file tags of a reply into blocks with their offsets, splitting each match
 * into attribute text and body before reading either.
 */
#include "agent/actions/edit_file/block.hpp"

#include "agent/actions/file_tag/file_tag.hpp"
#include "common/regex.hpp"

namespace kestrin::agent::actions::edit_file {

namespace {

// Quoted values are consumed whole, so the bracket inside title="a > b" does not end the opening
// tag. At least one white-space character must follow the tag name.
const regex::Pattern& edit_file_pattern() {
  static const regex::Pattern p(R"re((?s)<edit_file\s+((?:[^">]|"[^"]*")*)>(.*?)</edit_file>)re");
  return p;
}
const regex::Pattern& old_string_pattern() {
  static const regex::Pattern p(R"re((?s)<old_string>(.*?)</old_string>)re");
  return p;
}
const regex::Pattern& new_string_pattern() {
  static const regex::Pattern p(R"re((?s)<new_string>(.*?)</new_string>)re");
  return p;
}

}  // namespace

std::vector<Spanned<research::EditFileBlock>> parse_edit_file_blocks(std::string_view text) {
  std::vector<Spanned<research::EditFileBlock>> out;
  regex::for_each_match<1>(edit_file_pattern(), text, [&](const regex::Match<1>& m) {
    auto [attrs, body] = file_tag::split_paired(m.groups[0], 9, 12);
    research::EditFileBlock b;
    b.path = file_tag::path_attribute(attrs);
    b.title = file_tag::title_attribute(attrs);
    b.replace_all = file_tag::replace_all_attribute(attrs) == "true";
    // Without this element the field keeps its default; 12 and 13 are the lengths of the opening
    // and closing tags, for new_string as well.
    if (auto s = regex::first_element(old_string_pattern(), body, 12, 13)) {
      b.old_string = file_tag::strip_one_newline(*s);
    }
    if (auto s = regex::first_element(new_string_pattern(), body, 12, 13)) {
      b.new_string = file_tag::strip_one_newline(*s);
    }
    out.push_back({m.start, m.end, std::move(b)});
  });
  return out;
}

}  // namespace kestrin::agent::actions::edit_file
