#include "json/string_scan.hpp"

#include <simdjson.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <bit>
#include <cstdint>
#include <cstring>

#include "common/utf8.hpp"

namespace kestrin::json {
namespace {

static_assert(std::endian::native == std::endian::little,
              "the byte scan reads words little-endian");

// U+0000 followed by U+0001 as the writers escape them.
constexpr std::string_view kNulThenOne = R"(\u0000\u0001)";

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighs = 0x8080808080808080ull;

// The high bit of each of the eight bytes (read little-endian) that is a quote, a backslash or a
// control character, and possibly of bytes above such a byte (a borrow runs upwards): the lowest
// bit set always marks a byte that is one of them.
uint64_t special_bytes(uint64_t w) {
  const auto is_zero = [](uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  const uint64_t control = (w - 0x20 * kOnes) & ~w & kHighs;
  return is_zero(w ^ ('"' * kOnes)) | is_zero(w ^ ('\\' * kOnes)) | control;
}

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The length of the escape at `at` (a backslash) when it is the writers' own form of the
// character it stands for, 0 otherwise: \" \\ \b \t \n \f \r, and \u00xx in lower case for the
// other control characters.
size_t own_escape_length(std::string_view text, size_t at) {
  if (at + 1 >= text.size()) return 0;
  switch (text[at + 1]) {
    case '"':
    case '\\':
    case 'b':
    case 't':
    case 'n':
    case 'f':
    case 'r':
      return 2;
    case 'u':
      break;
    default:
      return 0;
  }
  if (at + 6 > text.size()) return 0;
  const std::string_view hex = text.substr(at + 2, 4);
  if (hex[0] != '0' || hex[1] != '0' || (hex[2] != '0' && hex[2] != '1')) return 0;
  if (!is_lower_hex(hex[3])) return 0;
  if (hex[2] == '0') {
    const char c = hex[3];
    if (c == '8' || c == '9' || c == 'a' || c == 'c' || c == 'd') return 0;  // short forms
  }
  return 6;
}

}  // namespace

StringToken scan_string(std::string_view text, size_t at) {
  StringToken t;
  const char* data = text.data();
  size_t i = at + 1;
  while (i < text.size()) {
#if defined(__SSE2__)
    if (i + 16 <= text.size()) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
      const __m128i last_control = _mm_set1_epi8(0x1f);
      const __m128i hits =
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')),
                                    _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'))),
                       _mm_cmpeq_epi8(_mm_max_epu8(x, last_control), last_control));
      const auto special = static_cast<unsigned>(_mm_movemask_epi8(hits));
      const auto high = static_cast<unsigned>(_mm_movemask_epi8(x));
      const size_t plain = special == 0 ? 16 : static_cast<size_t>(std::countr_zero(special));
      const unsigned mine = plain == 16 ? 0xffffu : (1u << plain) - 1;
      t.non_ascii = t.non_ascii || (high & mine) != 0;
      i += plain;
      if (plain == 16) continue;
    } else
#endif
        if (i + 8 <= text.size()) {
      uint64_t w;
      std::memcpy(&w, data + i, 8);
      const uint64_t special = special_bytes(w);
      const size_t plain = special == 0 ? 8 : static_cast<size_t>(std::countr_zero(special)) / 8;
      // Only the bytes before the first special one are this string's for certain.
      const uint64_t mine = plain == 8 ? ~uint64_t{0} : (uint64_t{1} << (plain * 8)) - 1;
      t.non_ascii = t.non_ascii || (w & kHighs & mine) != 0;
      i += plain;
      if (plain == 8) continue;
    }
    const auto c = static_cast<unsigned char>(data[i]);
    if (c == '"') {
      t.end = i + 1;
      return t;
    }
    if (c == '\\') {
      const size_t n = own_escape_length(text, i);
      if (n == 0) {
        t.own_form = false;
        t.escaped = true;
        i += 2;  // past the escaped character; a \u form's digits hold no quote
        continue;
      }
      t.escaped = true;
      if (n == 6 && text.substr(i, kNulThenOne.size()) == kNulThenOne) t.stand_in_start = true;
      i += n;
      continue;
    }
    if (c < 0x20) t.own_form = false;  // not JSON at all; reading will refuse it
    if (c >= 0x80) t.non_ascii = true;
    ++i;
  }
  return t;
}

bool well_formed_utf8(std::string_view s) {
  return simdjson::validate_utf8(s.data(), s.size()) && utf8::is_valid(s);
}

}  // namespace kestrin::json
