#include "agent/actions/patterns.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "agent/actions/unicode_text.hpp"

namespace kestrin::agent::actions {

namespace {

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

}  // namespace kestrin::agent::actions

namespace kestrin::agent::actions {

std::optional<std::string_view> first_element(const Pattern& p, std::string_view text,
                                              std::size_t prefix_len, std::size_t suffix_len) {
  auto m = first_match<1>(p, text);
  if (!m) return std::nullopt;
  return inner(m->groups[0], prefix_len, suffix_len);
}

}  // namespace kestrin::agent::actions
