// Small text helpers shared by protocol code (header names, SQL keywords).
#pragma once

#include <string_view>

namespace kestrin {

// Equality that ignores the case of ASCII letters only, as HTTP header names and SQL keywords
// are compared; other bytes must match exactly.
constexpr bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace kestrin
