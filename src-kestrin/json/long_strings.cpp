#include "json/long_strings.hpp"

#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "json/string_scan.hpp"

namespace kestrin::json {
namespace {

// A stand-in is the string U+0000 U+0001 followed by the value's index in decimal; the writers
// escape both characters, so in a text it reads as this prefix, the digits and a quote.
constexpr std::string_view kStandInStart = R"("\u0000\u0001)";

// Only a key is followed by a colon; a string at the very end of the text is a value.
bool is_key(std::string_view text, size_t after) {
  while (after < text.size()) {
    const char c = text[after];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return c == ':';
    ++after;
  }
  return false;
}

}  // namespace

LongStrings LongStrings::set_aside(std::string_view text, std::size_t min_bytes) {
  LongStrings out;
  out.original_ = text;
  size_t copied = 0;
  size_t i = 0;
  while (true) {
    const void* quote = std::memchr(text.data() + i, '"', text.size() - i);
    if (!quote) break;
    const size_t at = static_cast<size_t>(static_cast<const char*>(quote) - text.data());
    const StringToken t = scan_string(text, at);
    if (t.end == 0) break;  // an unterminated string: nothing after it is a value
    // Resuming past the closing quote keeps escaped quotes inside a token from being taken as
    // openings.
    i = t.end;
    // Dropping the tokens already collected makes text() fall back to the whole original.
    if (t.stand_in_start) {
      out.tokens_.clear();
      out.text_.clear();
      return out;
    }
    if (t.end - at < min_bytes || !t.own_form || is_key(text, t.end)) continue;
    const std::string_view token = text.substr(at, t.end - at);
    if (t.non_ascii && !well_formed_utf8(token)) continue;
    if (out.tokens_.empty()) out.text_.reserve(text.size() / 8 + 64);
    out.text_.append(text, copied, at - copied);
    out.text_.append(kStandInStart);
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, out.tokens_.size());
    out.text_.append(digits, end);
    out.text_.push_back('"');
    out.tokens_.push_back(token);
    copied = t.end;
  }
  if (!out.tokens_.empty()) out.text_.append(text, copied, text.size() - copied);
  return out;
}

void LongStrings::restore(std::string& out, std::string_view written) const {
  size_t copied = 0;
  size_t i = 0;
  while (!tokens_.empty()) {
    const size_t at = written.find(kStandInStart, i);
    if (at == std::string_view::npos) break;
    size_t index = 0;
    const char* digits = written.data() + at + kStandInStart.size();
    const char* stop = written.data() + written.size();
    auto [end, ec] = std::from_chars(digits, stop, index);
    // Not a known index with its closing quote, so these bytes stay as written.
    if (ec != std::errc() || end == stop || *end != '"' || index >= tokens_.size()) {
      i = at + 1;
      continue;
    }
    out.append(written, copied, at - copied);
    out.append(tokens_[index]);
    copied = static_cast<size_t>(end - written.data()) + 1;
    i = copied;
  }
  out.append(written, copied, written.size() - copied);
}

}  // namespace kestrin::json
