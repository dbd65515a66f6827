/*
 * Cleans list text line by line: both list parsers pass each line through clean_list_item and drop
 * items that end up empty.
 */
#include "agent/actions/list_item/list_item.hpp"

#include "common/regex.hpp"
#include "common/utf8.hpp"

namespace kestrin::agent::actions::list_item {

namespace {

const regex::Pattern& list_number_pattern() {
  static const regex::Pattern p(R"(^\d+[.)](\s+|$))");
  return p;
}

constexpr std::string_view kBullet = "\xE2\x80\xA2";  // U+2022

}  // namespace

std::string clean_list_item(std::string_view line) {
  std::string_view s = utf8::trim(line);
  // Strips only an unbroken run of markers: "-- x" gives "x", but "- - x" gives "- x" because the
  // space ends the loop. A number is looked for afterwards, so "- 1. Read" gives "Read".
  while (!s.empty()) {
    if (s.front() == '-') {
      s.remove_prefix(1);
    } else if (s.starts_with(kBullet)) {
      s.remove_prefix(kBullet.size());
    } else {
      break;
    }
  }
  s = utf8::trim(s);
  if (auto m = regex::first_match<1>(list_number_pattern(), s)) s.remove_prefix(m->end);
  return std::string(utf8::trim(s));
}

std::vector<std::string> parse_list_items(std::string_view text) {
  std::vector<std::string> items;
  utf8::for_each_line(utf8::trim(text), [&](std::string_view line) {
    std::string item = clean_list_item(utf8::trim(line));
    if (!item.empty()) items.push_back(std::move(item));
  });
  return items;
}

std::vector<std::string> parse_todo_items(std::string_view text) {
  std::vector<std::string> items;
  utf8::for_each_line(text, [&](std::string_view line) {
    std::string_view t = utf8::trim(line);
    // The heading test sees the line before its markers are stripped, so "# Plan" is skipped but
    // "- # Plan" is kept as "# Plan".
    if (t.empty() || t.front() == '#') return;
    std::string item = clean_list_item(t);
    if (!item.empty()) items.push_back(std::move(item));
  });
  return items;
}

}  // namespace kestrin::agent::actions::list_item
