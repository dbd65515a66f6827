#include "agent/context/app_name/slug.hpp"

#include <re2/re2.h>

#include "common/regex.hpp"

namespace kestrin::agent::context::app_name {

namespace {

const regex::Pattern& separator_pattern() {
  static const regex::Pattern p(R"([_\s]+)");
  return p;
}
const regex::Pattern& invalid_chars_pattern() {
  static const regex::Pattern p(R"([^a-z0-9-])");
  return p;
}
const regex::Pattern& hyphen_run_pattern() {
  static const regex::Pattern p(R"(-+)");
  return p;
}

std::string replace_all(const regex::Pattern& p, std::string_view text, std::string_view with) {
  std::string out;
  out.reserve(text.size());
  std::size_t cursor = 0;
  regex::for_each_match<1>(p, text, [&](const regex::Match<1>& m) {
    out.append(text.substr(cursor, m.start - cursor));
    out.append(with);
    cursor = m.end;
  });
  out.append(text.substr(cursor));
  return out;
}

}  // namespace

std::string flarn_enterprise_slug(std::string_view name) {
  // Every non-ASCII character is removed as invalid below, so only the letters whose lower case
  // is ASCII matter: A-Z, U+0130 (i with a combining dot, which is dropped) and the Kelvin sign.
  std::string lower;
  lower.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') {
      lower += static_cast<char>(c - 'A' + 'a');
    } else if (name.substr(i, 2) == "\xC4\xB0") {
      lower += 'i';
      i += 1;
    } else if (name.substr(i, 3) == "\xE2\x84\xAA") {
      lower += 'k';
      i += 2;
    } else {
      lower += c;
    }
  }
  std::string s = replace_all(separator_pattern(), lower, "-");
  s = replace_all(invalid_chars_pattern(), s, "");
  return replace_all(hyphen_run_pattern(), s, "-");
}

}  // namespace kestrin::agent::context::app_name
