// Unicode-aware text helpers of the reply parser: White_Space trimming that never splits a
// character, and the expansion of the pattern classes \s, \w and \d into Unicode classes so that
// every compiled pattern treats non-ASCII text the same way.
#pragma once

#include <string>
#include <string_view>

namespace kestrin::agent::actions {

// The White_Space property: tab, line feed, vertical tab, form feed, carriage return, space,
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_unicode_whitespace(char32_t c);

std::string_view trim_unicode(std::string_view text);

// Rewrites \s, \w and \d (inside and outside bracket classes) into their Unicode spellings;
// everything else of the pattern stays as written.
std::string expand_unicode_classes(std::string_view pattern);

}  // namespace kestrin::agent::actions
