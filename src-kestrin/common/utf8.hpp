// UTF-8 text: decoding one code point, validation and repair, counting and cutting by
// characters, White_Space trimming and line splitting. Every function here reads ill-formed
// input the same way: each maximal ill-formed subsequence (the longest start of a sequence that
// could still have been well-formed, at least one byte) is one U+FFFD character. Decoding is
// strict: C0/C1 and F5..FF leads, overlong forms, surrogates, values past U+10FFFF and bad
// continuation bytes are all ill-formed. A character is a Unicode scalar value.
// Pure functions; safe from any thread. A StreamRepairer is used by one thread at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrin::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;
inline constexpr std::string_view kReplacementBytes = "\xEF\xBF\xBD";

enum class Status {
  Ok,         // a well-formed sequence
  Invalid,    // an ill-formed subsequence
  Truncated,  // the text ends inside a sequence that was well-formed so far
};

struct Decoded {
  char32_t code_point = kReplacement;  // U+FFFD unless ok()
  std::size_t length = 1;              // bytes taken: the sequence or the ill-formed subsequence
  Status status = Status::Ok;
  bool ok() const { return status == Status::Ok; }
};

// The character that starts at byte `at`. REQUIRES: at < text.size().
Decoded decode(std::string_view text, std::size_t at = 0);

// Appends the UTF-8 form of `c` (a scalar value; anything else is written as U+FFFD).
void append(std::string& out, char32_t c);

// Length of the longest well-formed prefix of `text` in bytes.
std::size_t valid_prefix(std::string_view text);
bool is_valid(std::string_view text);
// `text` with every maximal ill-formed subsequence replaced by U+FFFD.
std::string repair(std::string_view text);

// Repair of a text that arrives in pieces cut anywhere: a character split between two pieces
// comes out whole, exactly as repair() of the joined text would give it.
class StreamRepairer {
 public:
  // Appends the repaired form of `bytes` to `out`; the start of a character cut off at the end
  // is held back until the next piece.
  void append(std::string_view bytes, std::string& out) {
    // Streams arrive in small pieces, mostly ASCII: those are copied without a call.
    if (pending_len_ == 0) {
      std::size_t i = 0;
      while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) < 0x80) ++i;
      if (i == bytes.size()) {
        out.append(bytes);
        return;
      }
    }
    append_any(bytes, out);
  }
  // Writes U+FFFD for a held-back start, as the end of the text makes it ill-formed.
  void finish(std::string& out);

 private:
  void append_any(std::string_view bytes, std::string& out);

  char pending_[4] = {};
  std::size_t pending_len_ = 0;
};

// The number of characters of `text`.
std::size_t count(std::string_view text);
// Byte length of the first `n` characters of `text` (all of it when it has fewer).
std::size_t prefix_length(std::string_view text, std::size_t n);
// The first `n` characters of `text`.
std::string_view truncate(std::string_view text, std::size_t n);
// The longest prefix of at most `max_bytes` bytes that does not end inside a well-formed
// character.
std::string_view cut_bytes(std::string_view text, std::size_t max_bytes);

// The White_Space property: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_white_space(char32_t c);
// A character that cannot be seen but changes how the text around it reads: Unicode's format
// characters (direction marks, embeddings, overrides and isolates, zero-width spaces, the byte
// order mark, tags, ...) and the line and paragraph separators. The two joiners U+200C and U+200D
// are not among them: scripts such as Persian and emoji sequences need them.
bool is_hidden_format_character(char32_t c);
// A character that has a place in the text but shows as blank or as nothing, whatever stands
// around it: the default-ignorable characters that are no format character, joiner or variation
// selector (the Hangul fillers U+115F, U+1160, U+3164 and U+FFA0, the combining grapheme joiner
// U+034F, ...), and the blank Braille pattern U+2800.
bool is_blank_letter(char32_t c);
// A character that shows only on the character before it: a combining mark (general categories
// Mn, Mc and Me), a variation selector, or one of the joiners U+200C and U+200D. With nothing
// before it, it shows as nothing of its own.
bool needs_base_character(char32_t c);
// A variation selector: U+FE00..U+FE0F, U+E0100..U+E01EF and the Mongolian free variation
// selectors.
bool is_variation_selector(char32_t c);
// The number of characters of the emoji sequence that starts at `at`, when one of two or more
// characters does: the longest that Unicode recommends for general interchange (RGI: a basic emoji
// with its U+FE0F, a keycap, a modifier, flag or tag sequence such as the flag of Scotland, a ZWJ
// sequence), written fully qualified or with the U+FE0F that shows alike left out; else 0.
std::size_t emoji_length(std::u32string_view text, std::size_t at);
// Whether the variation selector at `at` changes how the character before it shows, by Unicode's
// data: U+FE0F after a character whose emoji form it selects where it shows as text by itself
// (U+2764), U+FE0E after one whose text form it selects where it shows as emoji by itself
// (U+231A), U+FE00..U+FE0D where they end a standardized variation sequence (U+2229 U+FE00), the
// ideographic selectors after an ideograph, the Mongolian ones after a Mongolian character.
// Anywhere else, U+1F600 U+FE0F among them, a selector changes nothing that shows. Selectors
// inside an emoji sequence are judged by emoji_length.
bool selector_styles(std::u32string_view text, std::size_t at);
// Whether the joiner (U+200C or U+200D) at `at` joins or parts something: either joiner after a
// virama with a character after it (a half form, a visible virama); a U+200D between a consonant
// and a virama that joins the next consonant (the Bengali ya-phala RA, ZWJ, virama, YA); by the
// characters' Joining_Type, a U+200C between letters that would join and a U+200D beside a letter
// that nothing would join otherwise. Anywhere else (a joiner right after another, between letters
// that join by themselves or do not join) it changes nothing that shows. Joiners inside an emoji
// sequence are judged by emoji_length.
bool joiner_joins(std::u32string_view text, std::size_t at);
// `text`, well-formed UTF-8, in Unicode Normalization Form C: the one spelling that the other
// canonically equivalent ones ("e" and U+0301 for U+00E9) share.
std::string to_nfc(std::string_view text);
// The characters of `text`, ill-formed subsequences as U+FFFD.
std::u32string decode_all(std::string_view text);
// `text` without White_Space characters at either end; a character is never cut in half.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// Calls fn(line) for each line of `text`: lines end at a line feed, a carriage return right
// before the line feed belongs to the line break, a last line without a line feed counts, and a
// text that ends in a line feed has no empty line after it.
template <class F>
void for_each_line(std::string_view text, F&& fn) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::size_t stop = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(pos, stop - pos);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    fn(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
}

}  // namespace kestrin::utf8
