#include "agent/actions/list_item/list_item.hpp"

#include "agent/actions/patterns.hpp"
#include "agent/actions/unicode_text.hpp"

namespace kestrin::agent::actions::list_item {

namespace {

const Pattern& list_number_pattern() {
  static const Pattern p(R"(^\d+[.)](\s+|$))");
  return p;
}

constexpr std::string_view kBullet = "\xE2\x80\xA2";  // U+2022

}  // namespace

std::string clean_list_item(std::string_view line) {
  std::string_view s = trim_unicode(line);
  while (!s.empty()) {
    if (s.front() == '-') {
      s.remove_prefix(1);
    } else if (s.starts_with(kBullet)) {
      s.remove_prefix(kBullet.size());
    } else {
      break;
    }
  }
  s = trim_unicode(s);
  if (auto m = first_match<1>(list_number_pattern(), s)) s.remove_prefix(m->end);
  return std::string(trim_unicode(s));
}

std::vector<std::string> parse_list_items(std::string_view text) {
  std::vector<std::string> items;
  for_each_line(trim_unicode(text), [&](std::string_view line) {
    std::string item = clean_list_item(trim_unicode(line));
    if (!item.empty()) items.push_back(std::move(item));
  });
  return items;
}

std::vector<std::string> parse_todo_items(std::string_view text) {
  std::vector<std::string> items;
  for_each_line(text, [&](std::string_view line) {
    std::string_view t = trim_unicode(line);
    if (t.empty() || t.front() == '#') return;
    std::string item = clean_list_item(t);
    if (!item.empty()) items.push_back(std::move(item));
  });
  return items;
}

}  // namespace kestrin::agent::actions::list_item
