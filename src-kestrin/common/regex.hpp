// Compiled regular expressions (RE2) that treat non-ASCII text as text: \s, \w and \d are spelled
// out as Unicode classes before compiling, inside and outside bracket classes, so that every
// pattern of the program agrees on what a space, a word character or a digit is. Matches are
// leftmost-first, non-overlapping, with byte offsets into the searched text. The usual idiom is a
// function-local `static const Pattern` compiled once on first use.
// A Pattern is immutable after it is built and safe to search from any thread.
#pragma once

#include <re2/re2.h>

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kestrin::regex {

class Pattern {
 public:
  // Aborts on a pattern that does not compile: every pattern is a constant of the program.
  explicit Pattern(std::string_view text);
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  const re2::RE2& re() const { return re_; }

 private:
  re2::RE2 re_;
};

// Rewrites \s, \w and \d (inside and outside bracket classes) into their Unicode spellings;
// everything else of the pattern stays as written. \s is the White_Space property.
std::string expand_unicode_classes(std::string_view pattern);

// One match: group 0 is the whole match; an unmatched group has a null data pointer.
template <std::size_t N>
struct Match {
  std::array<std::string_view, N> groups;
  std::size_t start = 0;  // offsets of group 0 in the searched text
  std::size_t end = 0;
  bool has(std::size_t i) const { return groups[i].data() != nullptr; }
};

// The first match that starts at or after byte `from`.
template <std::size_t N>
std::optional<Match<N>> match_at(const Pattern& p, std::string_view text, std::size_t from) {
  std::array<re2::StringPiece, N> sp;
  if (from > text.size() ||
      !p.re().Match(re2::StringPiece(text.data(), text.size()), from, text.size(),
                    re2::RE2::UNANCHORED, sp.data(), static_cast<int>(N))) {
    return std::nullopt;
  }
  Match<N> m;
  for (std::size_t i = 0; i < N; ++i) {
    m.groups[i] = sp[i].data() ? std::string_view(sp[i].data(), sp[i].size()) : std::string_view();
  }
  m.start = static_cast<std::size_t>(sp[0].data() - text.data());
  m.end = m.start + sp[0].size();
  return m;
}

template <std::size_t N>
std::optional<Match<N>> first_match(const Pattern& p, std::string_view text) {
  return match_at<N>(p, text, 0);
}

// Calls fn(match) for every non-overlapping match, left to right.
template <std::size_t N, class F>
void for_each_match(const Pattern& p, std::string_view text, F&& fn) {
  std::size_t from = 0;
  while (from <= text.size()) {
    auto m = match_at<N>(p, text, from);
    if (!m) return;
    fn(*m);
    // An empty match would find itself again; step past it.
    from = m->end > m->start ? m->end : m->end + 1;
  }
}

// Group 1 of a pattern of the form "<prefix>(.*?)<suffix>" with literal prefix and suffix, read
// off the whole match: finding only the match bounds keeps RE2 on its fast path for long bodies.
inline std::string_view inner(std::string_view whole, std::size_t prefix_len,
                              std::size_t suffix_len) {
  return whole.substr(prefix_len, whole.size() - prefix_len - suffix_len);
}

// Group 1 of the first match of a "<tag>(.*?)</tag>" pattern in `text`, if any.
std::optional<std::string_view> first_element(const Pattern& p, std::string_view text,
                                              std::size_t prefix_len, std::size_t suffix_len);

}  // namespace kestrin::regex
