/*
 * Trims, cuts and lower-cases UTF-8 text directly on its bytes. Trimming compares the ends with a
 * table of encoded space characters, cutting steps back over continuation bytes, and lower-casing
 * decodes one code point at a time, maps it and encodes it again. Validation and repair are passed
 * on to the json module; the other functions rely on well-formed input, so doubtful bytes should
 * go through lossy_utf8 first.
 */
#include "uv_commands/text.hpp"

#include <array>
#include <cwctype>
#include <locale>

#include "json/json.hpp"

namespace kestrin::uv_commands {
namespace {

// The encoded White_Space characters that are not ASCII.
constexpr std::array<std::string_view, 18> kWideSpaces = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
};
constexpr std::string_view kIdeographicSpace = "\xE3\x80\x80";

bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Returns the byte length of the one space character at the front, or 0 if there is none, so the
// result both steers trim_white_space's loop and says how much to remove: 2 for U+00A0, 3 for
// U+3000.
size_t space_prefix(std::string_view t) {
  if (t.empty()) return 0;
  if (ascii_space(t[0])) return 1;
  for (auto s : kWideSpaces) {
    if (t.starts_with(s)) return s.size();
  }
  return t.starts_with(kIdeographicSpace) ? kIdeographicSpace.size() : 0;
}

// Whole sequences are compared because a last byte alone proves nothing: C3 A0 is a letter, while
// C2 A0 is a space.
size_t space_suffix(std::string_view t) {
  if (t.empty()) return 0;
  if (ascii_space(t.back())) return 1;
  for (auto s : kWideSpaces) {
    if (t.ends_with(s)) return s.size();
  }
  return t.ends_with(kIdeographicSpace) ? kIdeographicSpace.size() : 0;
}

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The lead byte gives the length and the top bits, and each continuation byte adds six more: C3 89
// becomes (3 << 6) | 9 = 0xC9. Moving i past the sequence is what advances the loop in
// to_lower_unicode.
char32_t decode(std::string_view t, size_t& i) {
  auto c = static_cast<unsigned char>(t[i]);
  int len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (int k = 1; k < len && i + k < t.size(); ++k) {
    cp = (cp << 6) | (static_cast<unsigned char>(t[i + k]) & 0x3F);
  }
  i += len;
  return cp;
}

void encode(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The C library's case tables of a UTF-8 locale, when the system has one.
const std::ctype<wchar_t>* unicode_ctype() {
  static const std::ctype<wchar_t>* facet = []() -> const std::ctype<wchar_t>* {
    try {
      // Static because the facet pointer stays valid only while a locale that holds the facet
      // exists.
      static const std::locale loc("C.UTF-8");
      return &std::use_facet<std::ctype<wchar_t>>(loc);
    } catch (const std::exception&) {
      // std::locale throws when the system lacks the named locale; to_lower_unicode then lowers
      // only A to Z.
      return nullptr;
    }
  }();
  return facet;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) { return json::repair_utf8(bytes); }
bool is_utf8(std::string_view bytes) { return json::is_valid_utf8(bytes); }

std::string_view trim_white_space(std::string_view text) {
  while (size_t n = space_prefix(text)) text.remove_prefix(n);
  while (size_t n = space_suffix(text)) text.remove_suffix(n);
  return text;
}

std::string_view cut_at_bytes(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // A continuation byte at end means the cut would split a character, so end moves back to its
  // lead byte. For 61 C3 A9 and a bound of 2, text[2] is A9, end drops to 1 and only 61 is kept.
  size_t end = max_bytes;
  while (end > 0 && continuation(static_cast<unsigned char>(text[end]))) --end;
  return text.substr(0, end);
}

std::string to_lower_unicode(std::string_view text) {
  const std::ctype<wchar_t>* facet = unicode_ctype();
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t cp = decode(text, i);
    if (cp < 0x80) {
      if (cp >= 'A' && cp <= 'Z') cp += 'a' - 'A';
    } else if (facet != nullptr) {
      cp = static_cast<char32_t>(facet->tolower(static_cast<wchar_t>(cp)));
    }
    encode(out, cp);
  }
  return out;
}

}  // namespace kestrin::uv_commands
