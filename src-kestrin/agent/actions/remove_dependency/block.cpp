/*
 * Finds each paired remove_dependency tag and returns its title and packages with the byte span of
 * the whole tag.
 */
#include "agent/actions/remove_dependency/block.hpp"

#include "agent/actions/dependency_tag/dependency_tag.hpp"
#include "common/regex.hpp"

namespace kestrin::agent::actions::remove_dependency {

namespace {

// The opening tag is matched literally, without attributes, and the lazy body ends at the first
// closing tag.
const regex::Pattern& remove_pattern() {
  static const regex::Pattern p(R"((?s)<remove_dependency>(.*?)</remove_dependency>)");
  return p;
}

}  // namespace

std::vector<Spanned<research::RemoveDependencyBlock>> parse_remove_dependency_blocks(
    std::string_view text) {
  std::vector<Spanned<research::RemoveDependencyBlock>> out;
  regex::for_each_match<1>(remove_pattern(), text, [&](const regex::Match<1>& m) {
    // 19 and 20 are the lengths of the opening and closing tags; a change to the tag name must
    // change both.
    std::string_view body = regex::inner(m.groups[0], 19, 20);
    out.push_back(
        {m.start, m.end, {dependency_tag::title_of(body), dependency_tag::packages_of(body)}});
  });
  return out;
}

}  // namespace kestrin::agent::actions::remove_dependency
