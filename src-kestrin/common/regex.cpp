#include "common/regex.hpp"

#include <cstdio>
#include <cstdlib>

namespace kestrin::regex {
namespace {

// Class bodies without brackets, so they can sit inside a larger bracket class.
constexpr std::string_view kSpaceBody =
    R"(\t\n\x{0B}\f\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000})";
constexpr std::string_view kWordBody = R"(\p{L}\p{M}\p{Nd}\p{Nl}\p{Pc}\x{200C}\x{200D})";
constexpr std::string_view kDigitBody = R"(\p{Nd})";

re2::RE2::Options pattern_options() {
  re2::RE2::Options o;
  o.set_log_errors(false);
  // Replies can be long; the default DFA budget would make RE2 fall back to slower engines.
  o.set_max_mem(64 << 20);
  return o;
}

}  // namespace

Pattern::Pattern(std::string_view text) : re_(expand_unicode_classes(text), pattern_options()) {
  if (!re_.ok()) {
    std::fprintf(stderr, "pattern %.*s does not compile: %s\n", static_cast<int>(text.size()),
                 text.data(), re_.error().c_str());
    std::abort();
  }
}

std::string expand_unicode_classes(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size() * 2);
  bool in_class = false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size()) {
      char n = pattern[i + 1];
      std::string_view body = n == 's'   ? kSpaceBody
                              : n == 'w' ? kWordBody
                              : n == 'd' ? kDigitBody
                                         : "";
      if (!body.empty()) {
        if (in_class) {
          out += body;
        } else {
          out += '[';
          out += body;
          out += ']';
        }
      } else {
        out += c;
        out += n;
      }
      ++i;
      continue;
    }
    if (c == '[' && !in_class) {
      in_class = true;
      out += c;
      // A "]" right after "[" or "[^" is a literal member, not the end of the class.
      if (i + 1 < pattern.size() && pattern[i + 1] == '^') out += pattern[++i];
      if (i + 1 < pattern.size() && pattern[i + 1] == ']') out += pattern[++i];
      continue;
    }
    if (c == ']' && in_class) in_class = false;
    out += c;
  }
  return out;
}

std::optional<std::string_view> first_element(const Pattern& p, std::string_view text,
                                              std::size_t prefix_len, std::size_t suffix_len) {
  auto m = first_match<1>(p, text);
  if (!m) return std::nullopt;
  return inner(m->groups[0], prefix_len, suffix_len);
}

}  // namespace kestrin::regex
