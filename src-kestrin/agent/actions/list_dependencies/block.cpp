/*
 * Finds both forms of the list_dependencies tag and returns each with its byte span, reading a
 * title only from the paired form.
 */
#include "agent/actions/list_dependencies/block.hpp"

#include "agent/actions/dependency_tag/dependency_tag.hpp"
#include "common/regex.hpp"

namespace kestrin::agent::actions::list_dependencies {

namespace {

// White space is accepted before the slash of the self-closing form, but not inside the paired
// opening tag.
const regex::Pattern& list_pattern() {
  static const regex::Pattern p(
      R"((?s)<list_dependencies\s*/>|<list_dependencies>(.*?)</list_dependencies>)");
  return p;
}

}  // namespace

std::vector<Spanned<research::ListDependenciesBlock>> parse_list_dependencies_blocks(
    std::string_view text) {
  std::vector<Spanned<research::ListDependenciesBlock>> out;
  regex::for_each_match<1>(list_pattern(), text, [&](const regex::Match<1>& m) {
    std::string_view whole = m.groups[0];
    research::ListDependenciesBlock b;
    // The ending tells the two alternatives apart. A self-closing tag has no body to cut, so its
    // title keeps its default; 19 and 20 are the lengths of the paired tags.
    if (whole.ends_with("</list_dependencies>")) {
      b.title = dependency_tag::title_of(regex::inner(whole, 19, 20));
    }
    out.push_back({m.start, m.end, std::move(b)});
  });
  return out;
}

}  // namespace kestrin::agent::actions::list_dependencies
