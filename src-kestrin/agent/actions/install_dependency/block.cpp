/*
 * Finds each paired install_dependency tag in a reply and returns its title, packages and
 * find-links with the byte span of the whole tag.
 */
#include "agent/actions/install_dependency/block.hpp"

#include "agent/actions/dependency_tag/dependency_tag.hpp"
#include "common/regex.hpp"

namespace kestrin::agent::actions::install_dependency {

namespace {

// The lazy group ends a block at the first closing tag, so two tags in a row give two blocks; (?s)
// lets the body span lines.
const regex::Pattern& install_pattern() {
  static const regex::Pattern p(R"((?s)<install_dependency>(.*?)</install_dependency>)");
  return p;
}

}  // namespace

std::vector<Spanned<research::InstallDependencyBlock>> parse_install_dependency_blocks(
    std::string_view text) {
  std::vector<Spanned<research::InstallDependencyBlock>> out;
  regex::for_each_match<1>(install_pattern(), text, [&](const regex::Match<1>& m) {
    // 20 and 21 are the lengths of the opening and closing tags.
    std::string_view body = regex::inner(m.groups[0], 20, 21);
    out.push_back({m.start,
                   m.end,
                   {dependency_tag::title_of(body), dependency_tag::packages_of(body),
                    dependency_tag::find_links_of(body)}});
  });
  return out;
}

}  // namespace kestrin::agent::actions::install_dependency
