// Small building blocks of the record writers: none as null, lists as arrays ([] when empty),
// generic over the sorted (`nlohmann::json`) and declaration-order (`nlohmann::ordered_json`)
// object models.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace kestrin::research {

template <class J, class T>
J to_json_value(const T& r);

namespace json_write {

template <class J>
J optional_text(const std::optional<std::string>& v) {
  return v ? J(*v) : J(nullptr);
}

template <class J>
J text_list(const std::vector<std::string>& v) {
  J a = J::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

template <class J, class T>
J list(const std::vector<T>& v) {
  J a = J::array();
  for (const auto& r : v) a.push_back(to_json_value<J>(r));
  return a;
}

}  // namespace json_write
}  // namespace kestrin::research
