/*
 * Cuts package tags out of a reply and turns each match into a block that carries its start and
 * end offsets in the text. The tags are dropped by their lengths, and the title and line lists are
 * then looked up inside the remaining body. Blocks are kept in the order their matches are
 * reported, and a reply without such tags gives an empty vector.
 */
#include "agent/actions/dependency_blocks/dependency_blocks.hpp"

#include "common/regex.hpp"
#include "common/utf8.hpp"

namespace kestrin::agent::actions::dependency_blocks {

namespace {

// Compiled once, on the first call, and shared afterwards. The lazy group ends a match at the
// first closing tag, and (?s) lets it span lines.
const regex::Pattern& install_pattern() {
  static const regex::Pattern p(R"((?s)<install_dependency>(.*?)</install_dependency>)");
  return p;
}
const regex::Pattern& remove_pattern() {
  static const regex::Pattern p(R"((?s)<remove_dependency>(.*?)</remove_dependency>)");
  return p;
}
// Two forms match: self-closing, where white space may precede the slash, and paired, whose
// opening tag must be written exactly.
const regex::Pattern& list_pattern() {
  static const regex::Pattern p(
      R"((?s)<list_dependencies\s*/>|<list_dependencies>(.*?)</list_dependencies>)");
  return p;
}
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

std::string title_of(std::string_view body) {
  auto t = regex::first_element(title_pattern(), body, 7, 8);
  return t ? std::string(utf8::trim(*t)) : std::string();
}

// tag_len is the length of the bare name; 2 more covers the brackets of the opening tag and 3 more
// those of the closing tag with its slash. For packages, 8 gives 10 and 11.
std::vector<std::string> lines_of(const regex::Pattern& p, std::string_view body,
                                  std::size_t tag_len) {
  auto e = regex::first_element(p, body, tag_len + 2, tag_len + 3);
  return e ? parse_dependency_lines(*e) : std::vector<std::string>{};
}

}  // namespace

std::vector<std::string> parse_dependency_lines(std::string_view text) {
  std::vector<std::string> out;
  utf8::for_each_line(text, [&](std::string_view line) {
    std::string_view t = utf8::trim(line);
    if (!t.empty()) out.emplace_back(t);
  });
  return out;
}

std::vector<Spanned<research::InstallDependencyBlock>> parse_install_dependency_blocks(
    std::string_view text) {
  std::vector<Spanned<research::InstallDependencyBlock>> out;
  regex::for_each_match<1>(install_pattern(), text, [&](const regex::Match<1>& m) {
    // 20 and 21 are the lengths of the opening and closing install_dependency tags, so they must
    // change together with the pattern.
    std::string_view body = regex::inner(m.groups[0], 20, 21);
    out.push_back({m.start,
                   m.end,
                   {title_of(body), lines_of(packages_pattern(), body, 8),
                    lines_of(find_links_pattern(), body, 10)}});
  });
  return out;
}

std::vector<Spanned<research::RemoveDependencyBlock>> parse_remove_dependency_blocks(
    std::string_view text) {
  std::vector<Spanned<research::RemoveDependencyBlock>> out;
  regex::for_each_match<1>(remove_pattern(), text, [&](const regex::Match<1>& m) {
    std::string_view body = regex::inner(m.groups[0], 19, 20);
    out.push_back({m.start, m.end, {title_of(body), lines_of(packages_pattern(), body, 8)}});
  });
  return out;
}

std::vector<Spanned<research::ListDependenciesBlock>> parse_list_dependencies_blocks(
    std::string_view text) {
  std::vector<Spanned<research::ListDependenciesBlock>> out;
  regex::for_each_match<1>(list_pattern(), text, [&](const regex::Match<1>& m) {
    std::string_view whole = m.groups[0];
    research::ListDependenciesBlock b;
    // The self-closing form has no body, so its title keeps the default.
    if (whole.ends_with("</list_dependencies>")) b.title = title_of(regex::inner(whole, 19, 20));
    out.push_back({m.start, m.end, std::move(b)});
  });
  return out;
}

}  // namespace kestrin::agent::actions::dependency_blocks
