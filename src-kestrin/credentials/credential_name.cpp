#include "credentials/credential_name.hpp"

#include "common/unicode_case.hpp"
#include "common/utf8.hpp"

namespace kestrin::credentials {

std::optional<std::string> normalize_credential_name(std::string_view name) {
  std::string text(utf8::trim(name));
  for (char& c : text) {
    if (c == '-' || c == ' ') c = '_';
  }
  std::string upper = to_upper_full(text);
  if (upper.empty()) return std::nullopt;
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!letter(upper[0])) return std::nullopt;
  for (char c : upper) {
    if (!letter(c) && !(c >= '0' && c <= '9')) return std::nullopt;
  }
  return upper;
}

}  // namespace kestrin::credentials
