#include "common/unicode_case.hpp"

#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <vector>

#include "common/utf8.hpp"

namespace kestrin {
namespace {

// Appends the upper-case form of a run of well-formed text, held as UTF-16 for the library.
void append_upper(std::string& out, const std::u16string& run) {
  if (run.empty()) return;
  const auto* src = reinterpret_cast<const UChar*>(run.data());
  const auto len = static_cast<int32_t>(run.size());
  std::vector<UChar> upper(run.size() * 3 + 8);
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = u_strToUpper(upper.data(), static_cast<int32_t>(upper.size()), src, len, "", &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    upper.resize(static_cast<size_t>(n));
    status = U_ZERO_ERROR;
    n = u_strToUpper(upper.data(), n, src, len, "", &status);
  }
  if (U_FAILURE(status)) return;
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    U16_NEXT(upper.data(), i, n, c);
    utf8::append(out, static_cast<char32_t>(c));
  }
}

}  // namespace

std::string to_upper_full(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::u16string run;
  for (size_t i = 0; i < text.size();) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    if (b < 0x80 && run.empty()) {
      // The common case: ASCII needs no round trip through the library.
      out += static_cast<char>(b >= 'a' && b <= 'z' ? b - 'a' + 'A' : b);
      ++i;
      continue;
    }
    const utf8::Decoded d = utf8::decode(text, i);
    if (!d.ok()) {
      append_upper(out, run);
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
  append_upper(out, run);
  return out;
}

}  // namespace kestrin
