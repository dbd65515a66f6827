// Turns free-text lists (plan items, follow-up questions, limitations) into clean items: one item
// per line, without leading hyphens, bullets or one leading number marker.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrin::agent::actions::list_item {

std::string clean_list_item(std::string_view line);
std::vector<std::string> parse_list_items(std::string_view text);
// As parse_list_items, but lines starting with "#" (headings) are skipped.
std::vector<std::string> parse_todo_items(std::string_view text);

}  // namespace kestrin::agent::actions::list_item
