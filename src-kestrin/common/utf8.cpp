#include "common/utf8.hpp"

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/uniset.h>
#include <unicode/uscript.h>
#include <unicode/usetiter.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>

namespace kestrin::utf8 {
namespace {

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Skips ASCII from `i`, eight bytes at a time where it can.
std::size_t skip_ascii(std::string_view s, std::size_t i) {
  const std::size_t n = s.size();
  while (i + 8 <= n) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if ((w & 0x8080808080808080ULL) != 0) break;
    i += 8;
  }
  while (i < n && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

}  // namespace

Decoded decode(std::string_view s, std::size_t at) {
  const auto c = static_cast<unsigned char>(s[at]);
  if (c < 0x80) return {c, 1, Status::Ok};
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;  // below: overlong
    if (c == 0xED) hi = 0x9F;  // above: surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;  // below: overlong
    if (c == 0xF4) hi = 0x8F;  // above: past U+10FFFF
  } else {
    return {kReplacement, 1, Status::Invalid};
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (at + k >= s.size()) return {kReplacement, k, Status::Truncated};
    const auto d = static_cast<unsigned char>(s[at + k]);
    if (d < (k == 1 ? lo : 0x80) || d > (k == 1 ? hi : 0xBF)) {
      return {kReplacement, k, Status::Invalid};
    }
    cp = (cp << 6) | (d & 0x3F);
  }
  return {cp, need + 1, Status::Ok};
}

void append(std::string& out, char32_t c) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacement;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::size_t valid_prefix(std::string_view s) {
  std::size_t i = 0;
  while (true) {
    i = skip_ascii(s, i);
    if (i == s.size()) return i;
    Decoded d = decode(s, i);
    if (!d.ok()) return i;
    i += d.length;
  }
}

bool is_valid(std::string_view text) { return valid_prefix(text) == text.size(); }

std::string repair(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  StreamRepairer r;
  r.append(text, out);
  r.finish(out);
  return out;
}

void StreamRepairer::append_any(std::string_view bytes, std::string& out) {
  std::size_t i = 0;
  if (pending_len_ > 0) {
    // At most three more bytes finish (or refute) the held-back start.
    char buf[8];
    std::memcpy(buf, pending_, pending_len_);
    const std::size_t take = std::min<std::size_t>(3, bytes.size());
    std::memcpy(buf + pending_len_, bytes.data(), take);
    Decoded d = decode(std::string_view(buf, pending_len_ + take));
    if (d.status == Status::Truncated) {
      std::memcpy(pending_, buf, pending_len_ + take);
      pending_len_ += take;
      return;
    }
    if (d.ok()) {
      out.append(buf, d.length);
    } else {
      out.append(kReplacementBytes);
    }
    // The held-back bytes were a well-formed start, so the unit covers all of them.
    i = d.length - pending_len_;
    pending_len_ = 0;
  }
  const std::size_t n = bytes.size();
  while (i < n) {
    const std::size_t run = valid_prefix(bytes.substr(i));
    out.append(bytes.data() + i, run);
    i += run;
    if (i == n) break;
    Decoded d = decode(bytes, i);
    if (d.status == Status::Truncated) {
      std::memcpy(pending_, bytes.data() + i, n - i);
      pending_len_ = n - i;
      return;
    }
    out.append(kReplacementBytes);
    i += d.length;
  }
}

void StreamRepairer::finish(std::string& out) {
  if (pending_len_ == 0) return;
  out.append(kReplacementBytes);
  pending_len_ = 0;
}

std::size_t prefix_length(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t seen = 0; seen < n && i < text.size(); ++seen) {
    const auto c = static_cast<unsigned char>(text[i]);
    i += c < 0x80 ? 1 : decode(text, i).length;
  }
  return i;
}

std::size_t count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) {
    const auto c = static_cast<unsigned char>(text[i]);
    i += c < 0x80 ? 1 : decode(text, i).length;
  }
  return n;
}

std::string_view truncate(std::string_view text, std::size_t n) {
  return text.substr(0, prefix_length(text, n));
}

std::string_view cut_bytes(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t len = decode(text, i).length;
    if (i + len > max_bytes) break;
    i += len;
  }
  return text.substr(0, i);
}

bool is_hidden_format_character(char32_t c) {
  if (c == 0x200C || c == 0x200D) return false;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_FORMAT_CHAR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return true;
    default:
      return false;
  }
}

bool is_blank_letter(char32_t c) {
  if (c == 0x2800) return true;
  const auto u = static_cast<UChar32>(c);
  if (!u_hasBinaryProperty(u, UCHAR_DEFAULT_IGNORABLE_CODE_POINT)) return false;
  return !is_hidden_format_character(c) && c != 0x200C && c != 0x200D &&
         !u_hasBinaryProperty(u, UCHAR_VARIATION_SELECTOR);
}

bool needs_base_character(char32_t c) {
  if (c == 0x200C || c == 0x200D) return true;
  const auto u = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(u, UCHAR_VARIATION_SELECTOR)) return true;
  switch (u_charType(u)) {
    case U_NON_SPACING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_ENCLOSING_MARK:
      return true;
    default:
      return false;
  }
}

bool is_variation_selector(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_VARIATION_SELECTOR);
}

namespace {

struct VariationSequence {
  char32_t base;
  char32_t selector;
  friend constexpr auto operator<=>(const VariationSequence&, const VariationSequence&) = default;
};

#include "common/variation_sequences.inc"

UScriptCode script_of(char32_t c) {
  UErrorCode status = U_ZERO_ERROR;
  const UScriptCode script = uscript_getScript(static_cast<UChar32>(c), &status);
  return U_SUCCESS(status) ? script : USCRIPT_INVALID_CODE;
}

bool has(char32_t c, UProperty property) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), property);
}

// Whether the sequence as a whole has one of the properties of strings, such as RGI_Emoji.
bool has(std::u32string_view sequence, UProperty property) {
  std::u16string units;
  for (const char32_t c : sequence) {
    if (c >= 0x10000) {
      units += static_cast<char16_t>(0xD7C0 + (c >> 10));
      units += static_cast<char16_t>(0xDC00 | (c & 0x3FF));
    } else {
      units += static_cast<char16_t>(c);
    }
  }
  return u_stringHasBinaryProperty(units.data(), static_cast<int32_t>(units.size()), property);
}

bool is_joiner(char32_t c) { return c == 0x200C || c == 0x200D; }

int joining_type(char32_t c) {
  return u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_JOINING_TYPE);
}

int syllabic_category(char32_t c) {
  return u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_INDIC_SYLLABIC_CATEGORY);
}

bool is_virama(char32_t c) {
  const int category = syllabic_category(c);
  return category == U_INSC_VIRAMA || category == U_INSC_INVISIBLE_STACKER;
}

bool is_consonant(char32_t c) { return syllabic_category(c) == U_INSC_CONSONANT; }

// Whether the character followed by U+FE0F is its emoji form, where it shows as text by itself.
bool has_emoji_form(char32_t c) {
  const char32_t pair[] = {c, 0xFE0F};
  return has(std::u32string_view(pair, 2), UCHAR_BASIC_EMOJI);
}

// The number of characters of Unicode's longest RGI emoji sequence.
std::size_t longest_emoji() {
  static const std::size_t longest = [] {
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeSet emoji(icu::UnicodeString(u"[:RGI_Emoji:]"), status);
    std::size_t n = 0;
    if (U_FAILURE(status)) return n;
    for (icu::UnicodeSetIterator it(emoji); it.next();) {
      if (it.isString()) n = std::max<std::size_t>(n, it.getString().countChar32());
    }
    return n;
  }();
  return longest;
}

// The sequence with the U+FE0F after each character that needs one for its emoji form and has
// none: the fully-qualified form of an emoji sequence typed without them, which shows alike.
std::u32string fully_qualified(std::u32string_view sequence) {
  std::u32string out;
  for (std::size_t k = 0; k < sequence.size(); ++k) {
    out += sequence[k];
    const bool selected = k + 1 < sequence.size() && is_variation_selector(sequence[k + 1]);
    if (!selected && has_emoji_form(sequence[k])) out += char32_t{0xFE0F};
  }
  return out;
}

}  // namespace

std::size_t emoji_length(std::u32string_view text, std::size_t at) {
  // The second character of every sequence longer than one is a selector, joiner, modifier,
  // keycap mark, tag or regional indicator: none is ASCII.
  if (at + 1 >= text.size() || text[at + 1] < 0x80 || !has(text[at], UCHAR_EMOJI)) return 0;
  for (std::size_t n = std::min(longest_emoji(), text.size() - at); n > 1; --n) {
    const std::u32string_view sequence = text.substr(at, n);
    if (has(sequence, UCHAR_RGI_EMOJI) || has(fully_qualified(sequence), UCHAR_RGI_EMOJI)) {
      return n;
    }
  }
  return 0;
}

bool selector_styles(std::u32string_view text, std::size_t at) {
  if (at == 0 || at >= text.size()) return false;
  const char32_t base = text[at - 1];
  const char32_t selector = text[at];
  // The presentation selectors act only where they ask for the presentation that the character
  // does not have by itself: U+1F600 U+FE0F shows as U+1F600 does.
  if (selector == 0xFE0F) return has_emoji_form(base);
  if (selector == 0xFE0E) {
    return has(base, UCHAR_EMOJI_PRESENTATION) &&
           std::binary_search(std::begin(kEmojiVariationBases), std::end(kEmojiVariationBases),
                              base);
  }
  if (selector >= 0xFE00 && selector <= 0xFE0D) {
    return std::binary_search(std::begin(kStandardizedVariationSequences),
                              std::end(kStandardizedVariationSequences),
                              VariationSequence{base, selector});
  }
  // Ideographic variation sequences are registered outside Unicode's character data, and
  // Mongolian text uses more sequences than that data lists.
  if (selector >= 0xE0100 && selector <= 0xE01EF) return has(base, UCHAR_IDEOGRAPHIC);
  return is_variation_selector(selector) && script_of(base) == USCRIPT_MONGOLIAN;
}

bool joiner_joins(std::u32string_view text, std::size_t at) {
  if (at >= text.size() || !is_joiner(text[at])) return false;
  // A joiner right after another adds nothing to what the first one does.
  if (at > 0 && is_joiner(text[at - 1])) return false;
  const char32_t joiner = text[at];
  std::size_t next = at + 1;
  while (next < text.size() && is_joiner(text[next])) ++next;
  if (at > 0 && is_virama(text[at - 1])) return next < text.size();
  // RA, ZWJ, virama, YA: the Bengali ya-phala after a whole RA, where RA, virama, YA is written
  // with the reph; likewise the forms of other scripts that keep a consonant whole before its
  // virama.
  if (joiner == 0x200D && next == at + 1 && at + 2 < text.size() && is_virama(text[at + 1]) &&
      is_consonant(text[at + 2])) {
    std::size_t b = at;
    while (b > 0 && syllabic_category(text[b - 1]) == U_INSC_NUKTA) --b;
    if (b > 0 && is_consonant(text[b - 1])) return true;
  }
  // Cursive scripts: marks between a letter and the joiner are skipped; a join-causing character
  // (the tatweel) joins its neighbours without a form of its own.
  std::size_t b = at;
  while (b > 0 && joining_type(text[b - 1]) == U_JT_TRANSPARENT) --b;
  const int before = b > 0 ? joining_type(text[b - 1]) : U_JT_NON_JOINING;
  const int after = next < text.size() ? joining_type(text[next]) : U_JT_NON_JOINING;
  const bool before_has_form = before == U_JT_DUAL_JOINING || before == U_JT_LEFT_JOINING;
  const bool after_has_form = after == U_JT_DUAL_JOINING || after == U_JT_RIGHT_JOINING;
  const bool before_joins = before_has_form || before == U_JT_JOIN_CAUSING;
  const bool after_joins = after_has_form || after == U_JT_JOIN_CAUSING;
  // A ZWNJ parts letters that would join; a ZWJ joins a letter to what would not join it, and
  // between letters that join by themselves changes nothing.
  if (joiner == 0x200C) return before_joins && after_joins && (before_has_form || after_has_form);
  return (before_has_form && !after_joins) || (after_has_form && !before_joins);
}

std::string to_nfc(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return std::string(text);
  const icu::StringPiece piece(text.data(), static_cast<int32_t>(text.size()));
  if (nfc->isNormalizedUTF8(piece, status) && U_SUCCESS(status)) return std::string(text);
  status = U_ZERO_ERROR;
  std::string out;
  icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(text.size()));
  nfc->normalizeUTF8(0, piece, sink, nullptr, status);
  return U_SUCCESS(status) ? out : std::string(text);
}

std::u32string decode_all(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode(text, i);
    out.push_back(d.code_point);
    i += d.length;
  }
  return out;
}

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_start(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    Decoded d = decode(text, begin);
    if (!d.ok() || !is_white_space(d.code_point)) break;
    begin += d.length;
  }
  return text.substr(begin);
}

std::string_view trim_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    // A well-formed character starts with a byte that is no continuation byte, and such a byte
    // ends whatever came before it: the last character read backwards is the one read forwards.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && is_continuation(static_cast<unsigned char>(text[start])))
      --start;
    Decoded d = decode(text.substr(0, end), start);
    if (!d.ok() || start + d.length != end || !is_white_space(d.code_point)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

}  // namespace kestrin::utf8
