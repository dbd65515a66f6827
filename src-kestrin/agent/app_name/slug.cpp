/*
 * Makes a slug of lower-case ASCII letters, digits and single hyphens from a name, through three
 * replacements run in a fixed order.
 */
#include "agent/app_name/slug.hpp"

#include <re2/re2.h>

#include "agent/actions/patterns.hpp"

namespace kestrin::agent::app_name {

using actions::Pattern;

namespace {

const Pattern& separator_pattern() {
  static const Pattern p(R"([_\s]+)");
  return p;
}
const Pattern& invalid_chars_pattern() {
  static const Pattern p(R"([^a-z0-9-])");
  return p;
}
const Pattern& hyphen_run_pattern() {
  static const Pattern p(R"(-+)");
  return p;
}

std::string replace_all(const Pattern& p, std::string_view text, std::string_view with) {
  std::string out;
  out.reserve(text.size());
  std::size_t cursor = 0;
  actions::for_each_match<1>(p, text, [&](const actions::Match<1>& m) {
    out.append(text.substr(cursor, m.start - cursor));
    out.append(with);
    cursor = m.end;
  });
  out.append(text.substr(cursor));
  return out;
}

}  // namespace

std::string flarn_enterprise_slug(std::string_view name) {
  // ASCII lower-casing suffices: every other letter is removed as an invalid character below.
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // "My_App & Co" becomes "my-app-&-co", then "my-app--co", then "my-app-co". Hyphen runs collapse
  // last because removing a character can bring two hyphens together. A hyphen at either end
  // stays, and a name such as "&&" gives an empty string.
  std::string s = replace_all(separator_pattern(), lower, "-");
  s = replace_all(invalid_chars_pattern(), s, "");
  return replace_all(hyphen_run_pattern(), s, "-");
}

}  // namespace kestrin::agent::app_name
