/*
 * Matches Python lines against one pattern for def, async def and class, and collects the hits
 * with their zero-based line numbers. Each line is judged alone, so a match inside a triple-quoted
 * string counts too.
 */
#include "agent/context/module_scanner/definitions.hpp"

#include "common/regex.hpp"
#include "common/utf8.hpp"

namespace kestrin::agent::context::module_scanner {

namespace {

const regex::Pattern& definition_line_pattern() {
  static const regex::Pattern p(R"(^(\s*)(async\s+def|def|class)\s+(\w+))");
  return p;
}

}  // namespace

std::optional<DefinitionLine> match_definition_line(std::string_view line, std::size_t line_index) {
  // Group 0 is the whole match; 1 to 3 are the white space, the keyword and the name.
  auto m = regex::first_match<4>(definition_line_pattern(), line);
  if (!m) return std::nullopt;
  DefinitionLine d;
  d.name = m->groups[3];
  d.line_index = line_index;
  d.indentation = m->groups[1].size();
  d.is_class = m->groups[2] == "class";
  // A prefix test, because any amount of white space may stand between "async" and "def".
  d.is_async = m->groups[2].starts_with("async");
  return d;
}

std::vector<DefinitionLine> scan_definitions(std::string_view source) {
  std::vector<DefinitionLine> out;
  std::size_t index = 0;
  utf8::for_each_line(source, [&](std::string_view line) {
    if (auto d = match_definition_line(line, index)) out.push_back(std::move(*d));
    ++index;
  });
  return out;
}

}  // namespace kestrin::agent::context::module_scanner
