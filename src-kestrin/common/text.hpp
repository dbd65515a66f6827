// Small text helpers shared by protocol code: header names and SQL keywords compared, header
// values trimmed, text percent-encoded and decoded, bytes written as Base64 and read back, line
// ends written as CR LF, every occurrence of a text replaced, lines joined. Pure functions.
#pragma once

#include <charconv>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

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

// `text` without blanks (space and tab, HTTP's optional white space) at either end.
std::string_view trim_blanks(std::string_view text);

// Decodes every "%XX" (two hex digits, either case); a '%' without two hex digits after it stays
// as it is. With `plus_is_space` (form encoding) a '+' becomes a blank.
std::string percent_decode(std::string_view text, bool plus_is_space = false);
// Percent-encodes everything but the unreserved characters (letters, digits, "-._~").
std::string percent_encode(std::string_view text);
// application/x-www-form-urlencoded: as percent_encode, but a blank becomes '+'.
std::string form_encode(std::string_view text);

// Base64 with the standard alphabet and "=" padding.
std::string base64_encode(std::string_view bytes);

// Strict decoding of that form: only the standard alphabet, padding exactly where it belongs, no
// white space, and the unused bits of the last character zero, so that every byte string has
// exactly one accepted encoding. The bytes, or a description of the first fault and its offset.
std::expected<std::string, std::string> base64_decode_strict(std::string_view text);

// `text` in double quotes for a log line or a debug display: '"', '\\', newline, carriage return
// and tab escaped with a backslash, every other control byte as "\u{hex}", so that no value can
// break or fake the line it stands in. Other bytes are kept as they are.
std::string debug_quoted(std::string_view text);

// `text` with every line end written as CR LF (an existing CR LF is kept as it is): the form in
// which the Python texts that the program carries with LF ends are written to disk.
std::string with_crlf(std::string_view text);

// Replaces every occurrence of `from` in `text` by `to`, left to right; the replacement is not
// searched again. An empty `from` changes nothing.
void replace_all(std::string& text, std::string_view from, std::string_view to);

// The lines (any sized range of texts) with a line feed between each two.
template <class Lines>
std::string join_lines(const Lines& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

// The bytes as lower-case hex digits, two a byte.
std::string to_hex(std::span<const uint8_t> bytes);

// The whole of `text` as a decimal number of type T; none for anything else (a sign where T has
// none, blanks, trailing text, a value out of T's range).
template <class T>
std::optional<T> parse_decimal(std::string_view text) {
  T v{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace kestrin
