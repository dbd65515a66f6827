/*
 * Finds the four file tags in a text and turns them into blocks, each with the start and end of
 * its match. A pattern finds the whole tag first; for the paired tags split_paired then cuts the
 * match into attributes and body, and smaller patterns read the single values. A missing attribute
 * or element leaves its field empty or at its default and does not drop the block, so callers must
 * check the values.
 */
#include "agent/actions/file_blocks/file_blocks.hpp"

#include "common/regex.hpp"
#include "common/utf8.hpp"

namespace kestrin::agent::actions::file_blocks {

namespace {

// Like the other patterns here, it is compiled on the first call and then reused; C++ makes the
// set-up of a local static thread-safe. The tag matches only with path as its sole attribute.
const regex::Pattern& read_file_pattern() {
  static const regex::Pattern p(R"re(<read_file\s+path="([^"]*)"\s*/>)re");
  return p;
}
const regex::Pattern& edit_file_pattern() {
  // The attribute group lets ">" stand inside double quotes, as in title="a > b". The lazy body
  // ends at the first closing tag and, through (?s), may span lines.
  static const regex::Pattern p(R"re((?s)<edit_file\s+((?:[^">]|"[^"]*")*)>(.*?)</edit_file>)re");
  return p;
}
const regex::Pattern& overwrite_file_pattern() {
  static const regex::Pattern p(
      R"re((?s)<overwrite_file\s+((?:[^">]|"[^"]*")*)>(.*?)</overwrite_file>)re");
  return p;
}
const regex::Pattern& rerun_file_pattern() {
  // Unlike in the paired tags, a ">" within quotes is not accepted here, so such a tag does not
  // match.
  static const regex::Pattern p(R"re(<rerun_file\s+([^>]*)/>)re");
  return p;
}
const regex::Pattern& path_attribute_pattern() {
  // The start or white space before the name keeps a longer name such as "filepath" from being
  // read as path.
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
const regex::Pattern& old_string_pattern() {
  static const regex::Pattern p(R"re((?s)<old_string>(.*?)</old_string>)re");
  return p;
}
const regex::Pattern& new_string_pattern() {
  static const regex::Pattern p(R"re((?s)<new_string>(.*?)</new_string>)re");
  return p;
}

const regex::Pattern& leading_space_pattern() {
  static const regex::Pattern p(R"(^\s+)");
  return p;
}

// A missing attribute and an empty one both give an empty string, so callers cannot tell them
// apart.
std::string attribute(const regex::Pattern& p, std::string_view attrs) {
  auto m = regex::first_match<2>(p, attrs);
  return m ? std::string(m->groups[1]) : std::string();
}

// Splits "<name attrs>body</name>" without asking RE2 for submatches over a possibly long body:
// the attribute text ends at the first ">" outside double quotes, exactly as the pattern's
// attribute group does (it cannot cross an unquoted ">").
struct OpenTag {
  // Both views point into the matched text and are valid only while it lives.
  std::string_view attrs;
  std::string_view body;
};
// Needs a whole match of a paired pattern: without an unquoted ">" the last substr would throw.
// For <edit_file path="a">x</edit_file> with lengths 9 and 12, the scan starts at 10 and stops at
// 19; the body starts at 20 and is 33 - 20 - 12 = 1 character long.
OpenTag split_paired(std::string_view whole, std::size_t name_len, std::size_t close_len) {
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

}  // namespace

std::string_view strip_one_newline(std::string_view text) {
  if (text.starts_with("\r\n")) {
    text.remove_prefix(2);
  } else if (text.starts_with('\n')) {
    text.remove_prefix(1);
  }
  // "\r\n" is tested first because such a text also ends with "\n", and removing that alone would
  // leave a stray "\r". As an example, "\n\nx\n" becomes "\nx".
  if (text.ends_with("\r\n")) {
    text.remove_suffix(2);
  } else if (text.ends_with('\n')) {
    text.remove_suffix(1);
  }
  return text;
}

std::vector<Spanned<research::ReadFileBlock>> parse_read_file_blocks(std::string_view text) {
  std::vector<Spanned<research::ReadFileBlock>> out;
  regex::for_each_match<2>(read_file_pattern(), text, [&](const regex::Match<2>& m) {
    out.push_back({m.start, m.end, {std::string(utf8::trim(m.groups[1]))}});
  });
  return out;
}

std::vector<Spanned<research::EditFileBlock>> parse_edit_file_blocks(std::string_view text) {
  std::vector<Spanned<research::EditFileBlock>> out;
  regex::for_each_match<1>(edit_file_pattern(), text, [&](const regex::Match<1>& m) {
    // 9 and 12 are the lengths of "edit_file" and "</edit_file>"; below, 12 and 13 are those of
    // the opening and closing old_string and new_string tags. They must change together with the
    // patterns.
    auto [attrs, body] = split_paired(m.groups[0], 9, 12);
    research::EditFileBlock b;
    b.path = attribute(path_attribute_pattern(), attrs);
    b.title = attribute(title_attribute_pattern(), attrs);
    // Only the exact text "true" turns this on; "True", "1" or no attribute mean false.
    b.replace_all = attribute(replace_all_attribute_pattern(), attrs) == "true";
    if (auto s = regex::first_element(old_string_pattern(), body, 12, 13)) {
      b.old_string = strip_one_newline(*s);
    }
    if (auto s = regex::first_element(new_string_pattern(), body, 12, 13)) {
      b.new_string = strip_one_newline(*s);
    }
    out.push_back({m.start, m.end, std::move(b)});
  });
  return out;
}

std::vector<Spanned<research::OverwriteFileBlock>> parse_overwrite_file_blocks(
    std::string_view text) {
  std::vector<Spanned<research::OverwriteFileBlock>> out;
  regex::for_each_match<1>(overwrite_file_pattern(), text, [&](const regex::Match<1>& m) {
    // 14 and 17 are the lengths of "overwrite_file" and "</overwrite_file>".
    auto [attrs, body] = split_paired(m.groups[0], 14, 17);
    research::OverwriteFileBlock b;
    b.path = attribute(path_attribute_pattern(), attrs);
    b.title = attribute(title_attribute_pattern(), attrs);
    // Code written on lines of its own loses the line break after the opening tag and the one
    // before the closing tag; further blank lines stay.
    b.code = strip_one_newline(body);
    out.push_back({m.start, m.end, std::move(b)});
  });
  return out;
}

std::vector<Spanned<research::RerunFileBlock>> parse_rerun_file_blocks(std::string_view text) {
  std::vector<Spanned<research::RerunFileBlock>> out;
  regex::for_each_match<2>(rerun_file_pattern(), text, [&](const regex::Match<2>& m) {
    research::RerunFileBlock b;
    // With no body to cut off, the pattern's group already is the attribute text and split_paired
    // is not needed.
    b.path = attribute(path_attribute_pattern(), m.groups[1]);
    b.title = attribute(title_attribute_pattern(), m.groups[1]);
    out.push_back({m.start, m.end, std::move(b)});
  });
  return out;
}

}  // namespace kestrin::agent::actions::file_blocks
