// Text helpers for what uv, Python and the user's files hand back: lossy UTF-8 decoding,
// Unicode White_Space trimming, cutting at a byte bound without splitting a character, and
// Unicode lower-casing.
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrin::uv_commands {

// `bytes` with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);
bool is_utf8(std::string_view bytes);

// Without White_Space characters (tab to carriage return, space, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) at either end. REQUIRES: valid UTF-8.
std::string_view trim_white_space(std::string_view text);

// The longest prefix of at most `max_bytes` bytes that ends at a character boundary.
// REQUIRES: valid UTF-8.
std::string_view cut_at_bytes(std::string_view text, std::size_t max_bytes);

// Unicode simple lower-casing of every character. REQUIRES: valid UTF-8.
std::string to_lower_unicode(std::string_view text);

}  // namespace kestrin::uv_commands
