#include "common/unicode_case.hpp"

#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <vector>

#include "common/utf8.hpp"

namespace kestrin {
namespace {

using CaseMap = int32_t (*)(UChar*, int32_t, const UChar*, int32_t, const char*, UErrorCode*);

// Appends the mapped form of a run of well-formed text, held as UTF-16 for the library.
void append_mapped(std::string& out, const std::u16string& run, CaseMap map) {
  if (run.empty()) return;
  const auto* src = reinterpret_cast<const UChar*>(run.data());
  const auto len = static_cast<int32_t>(run.size());
  std::vector<UChar> mapped(run.size() * 3 + 8);
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = map(mapped.data(), static_cast<int32_t>(mapped.size()), src, len, "", &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    mapped.resize(static_cast<size_t>(n));
    status = U_ZERO_ERROR;
    n = map(mapped.data(), n, src, len, "", &status);
  }
  if (U_FAILURE(status)) return;
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    U16_NEXT(mapped.data(), i, n, c);
    utf8::append(out, static_cast<char32_t>(c));
  }
}

std::string map_case(std::string_view text, CaseMap map, bool upper) {
  std::string out;
  out.reserve(text.size());
  std::u16string run;
  for (size_t i = 0; i < text.size();) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    if (b < 0x80 && run.empty()) {
      // The common case: ASCII needs no round trip through the library.
      if (upper) {
        out += static_cast<char>(b >= 'a' && b <= 'z' ? b - 'a' + 'A' : b);
      } else {
        out += static_cast<char>(b >= 'A' && b <= 'Z' ? b - 'A' + 'a' : b);
      }
      ++i;
      continue;
    }
    const utf8::Decoded d = utf8::decode(text, i);
    if (!d.ok()) {
      append_mapped(out, run, map);
      run.clear();
      out.append(text.substr(i, d.length));
    } else if (d.code_point < 0x10000) {
      run += static_cast<char16_t>(d.code_point);
    } else {
      run += static_cast<char16_t>(U16_LEAD(d.code_point));
      run += static_cast<char16_t>(U16_TRAIL(d.code_point));
    }
    i += d.length;
  }
  append_mapped(out, run, map);
  return out;
}

}  // namespace

std::string to_upper_full(std::string_view text) { return map_case(text, &u_strToUpper, true); }

std::string to_lower_full(std::string_view text) { return map_case(text, &u_strToLower, false); }

}  // namespace kestrin
