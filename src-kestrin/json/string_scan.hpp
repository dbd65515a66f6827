// The scan of one JSON string token in a text, as the readers that carry stored texts through
// need it: where it ends, and whether its bytes are exactly what the compact writers (json.hpp)
// write for the string it holds, so that it can be copied instead of read and written again.
#pragma once

#include <cstddef>
#include <string_view>

namespace kestrin::json {

struct StringToken {
  std::size_t end = 0;  // just past the closing quote; 0 when the string does not end
  bool own_form = true;  // every byte and escape is the writers' own (UTF-8 aside, see below)
  bool non_ascii = false;  // holds a byte above 0x7f: well_formed_utf8 decides then
  bool escaped = false;    // holds a backslash
  bool stand_in_start = false;  // holds U+0000 followed by U+0001, escaped as the writers do
};

// The string that starts with the quote at `at`; sixteen bytes at a time where the processor
// can, since stored texts are mostly long strings.
StringToken scan_string(std::string_view text, std::size_t at);

// Both readers' view of well-formed UTF-8: the fast reader's, which decides whether the text is
// read at all, and the writers', which decides whether it is written as it stands.
bool well_formed_utf8(std::string_view s);

}  // namespace kestrin::json
