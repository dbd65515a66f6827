#include "agent/actions/todos/block.hpp"

#include <vector>

#include "agent/actions/list_item/list_item.hpp"
#include "common/logging.hpp"
#include "common/regex.hpp"
#include "common/utf8.hpp"

namespace kestrin::agent::actions::todos {

namespace {

const regex::Pattern& todos_pattern() {
  static const regex::Pattern p(R"((?s)<todos>(.*?)</todos>)");
  return p;
}

}  // namespace

std::optional<Spanned<research::TodosBlock>> parse_todos_block(std::string_view text) {
  std::vector<regex::Match<1>> matches;
  regex::for_each_match<1>(todos_pattern(), text,
                           [&](const regex::Match<1>& m) { matches.push_back(m); });
  if (matches.empty()) return std::nullopt;
  if (matches.size() > 1) {
    log::warn("kestrin::agent::actions::todos::block",
              "Multiple <todos> blocks found ({}), using last one", matches.size());
  }
  // Earlier blocks are no fallback: if the last one has no items, the result is empty even when a
  // block before it had some.
  const regex::Match<1>& last = matches.back();
  auto items = list_item::parse_todo_items(utf8::trim(regex::inner(last.groups[0], 7, 8)));
  if (items.empty()) return std::nullopt;
  return Spanned<research::TodosBlock>{last.start, last.end, {std::move(items)}};
}

}  // namespace kestrin::agent::actions::todos
