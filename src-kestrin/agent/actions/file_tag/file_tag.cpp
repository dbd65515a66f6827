/*
 * Reads attribute values with one pattern per name and cuts a paired tag into attribute text and
 * body. For a paired tag, split_paired comes first and its attrs go to the attribute readers.
 * PairedTag and strip_one_newline return views into the caller's text, which must outlive them.
 */
#include "agent/actions/file_tag/file_tag.hpp"

#include "common/regex.hpp"

namespace kestrin::agent::actions::file_tag {

namespace {

const regex::Pattern& path_attribute_pattern() {
  static const regex::Pattern p(R"re((?:^|\s)path="([^"]*)")re");
  return p;
}
const regex::Pattern& title_attribute_pattern() {
  static const regex::Pattern p(R"re((?:^|\s)title="([^"]*)")re");
  return p;
}
const regex::Pattern& replace_all_attribute_pattern() {
  static const regex::Pattern p(R"re((?:^|\s)replace_all="([^"]*)")re");
  return p;
}
const regex::Pattern& leading_space_pattern() {
  static const regex::Pattern p(R"(^\s+)");
  return p;
}

// Group 1 is the text between the quotes. A missing attribute and one written as path="" both give
// an empty string.
std::string attribute(const regex::Pattern& p, std::string_view attrs) {
  auto m = regex::first_match<2>(p, attrs);
  return m ? std::string(m->groups[1]) : std::string();
}

}  // namespace

std::string path_attribute(std::string_view attrs) {
  return attribute(path_attribute_pattern(), attrs);
}
std::string title_attribute(std::string_view attrs) {
  return attribute(title_attribute_pattern(), attrs);
}
std::string replace_all_attribute(std::string_view attrs) {
  return attribute(replace_all_attribute_pattern(), attrs);
}

// Needs a complete match with balanced quotes, as the body length is an unsigned subtraction. With
// name_len 14 the scan starts at index 15, and in path="a>b">x only the second ">" ends the
// attributes.
PairedTag split_paired(std::string_view whole, std::size_t name_len, std::size_t close_len) {
  std::size_t i = 1 + name_len;
  bool quoted = false;
  while (i < whole.size() && (quoted || whole[i] != '>')) {
    if (whole[i] == '"') quoted = !quoted;
    ++i;
  }
  std::size_t attrs_start = 1 + name_len;
  // Leading white space belongs to the pattern's "\s+", not to the attribute text.
  std::string_view raw = whole.substr(attrs_start, i - attrs_start);
  auto m = regex::first_match<1>(leading_space_pattern(), raw);
  std::string_view attrs = m ? raw.substr(m->end) : raw;
  std::string_view body = whole.substr(i + 1, whole.size() - (i + 1) - close_len);
  return {attrs, body};
}

std::string_view strip_one_newline(std::string_view text) {
  if (text.starts_with("\r\n")) {
    text.remove_prefix(2);
  } else if (text.starts_with('\n')) {
    text.remove_prefix(1);
  }
  // "\r\n" is tested first because such text also ends with "\n", and the shorter test would leave
  // the "\r" behind.
  if (text.ends_with("\r\n")) {
    text.remove_suffix(2);
  } else if (text.ends_with('\n')) {
    text.remove_suffix(1);
  }
  return text;
}

}  // namespace kestrin::agent::actions::file_tag
