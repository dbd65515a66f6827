/*
 * Reads the parts of a package tag's body: the first title element, trimmed, and the first
 * packages or find_links element, split into trimmed, non-blank lines. Each lookup searches the
 * whole body, so the elements may come in any order.
 */
#include "agent/actions/dependency_tag/dependency_tag.hpp"

#include "common/regex.hpp"
#include "common/utf8.hpp"

namespace kestrin::agent::actions::dependency_tag {

namespace {

const regex::Pattern& title_pattern() {
  static const regex::Pattern p(R"((?s)<title>(.*?)</title>)");
  return p;
}
const regex::Pattern& packages_pattern() {
  static const regex::Pattern p(R"((?s)<packages>(.*?)</packages>)");
  return p;
}
const regex::Pattern& find_links_pattern() {
  static const regex::Pattern p(R"((?s)<find_links>(.*?)</find_links>)");
  return p;
}

// tag_len counts the name alone; the added 2 and 3 are the punctuation of the opening and closing
// tags, so 10 for find_links gives 12 and 13.
std::vector<std::string> lines_of(const regex::Pattern& p, std::string_view body,
                                  std::size_t tag_len) {
  auto e = regex::first_element(p, body, tag_len + 2, tag_len + 3);
  return e ? parse_dependency_lines(*e) : std::vector<std::string>{};
}

}  // namespace

std::string title_of(std::string_view body) {
  auto t = regex::first_element(title_pattern(), body, 7, 8);
  return t ? std::string(utf8::trim(*t)) : std::string();
}

std::vector<std::string> packages_of(std::string_view body) {
  return lines_of(packages_pattern(), body, 8);
}

std::vector<std::string> find_links_of(std::string_view body) {
  return lines_of(find_links_pattern(), body, 10);
}

std::vector<std::string> parse_dependency_lines(std::string_view text) {
  std::vector<std::string> out;
  utf8::for_each_line(text, [&](std::string_view line) {
    // Trimming comes before the test, so a line of blanks is dropped.
    std::string_view t = utf8::trim(line);
    if (!t.empty()) out.emplace_back(t);
  });
  return out;
}

}  // namespace kestrin::agent::actions::dependency_tag
