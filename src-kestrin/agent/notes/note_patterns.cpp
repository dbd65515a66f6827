/*
 * Pulls at most one finding and one methodology note out of a reply. Each tag pair is searched for
 * on its own, and a body that is blank or equal to its sentinel gives no note, so the result holds
 * zero to two items, finding first.
 */
#include "agent/notes/note_patterns.hpp"

#include <optional>
#include <string>

#include "agent/actions/patterns.hpp"
#include "agent/actions/unicode_text.hpp"

namespace kestrin::agent::notes {

using actions::Pattern;

namespace {

const Pattern& finding_pattern() {
  static const Pattern p(R"((?s)<finding>(.*?)</finding>)");
  return p;
}
const Pattern& methodology_pattern() {
  static const Pattern p(R"((?s)<methodology>(.*?)</methodology>)");
  return p;
}

std::optional<std::string> note_text(const Pattern& p, std::string_view reply, std::size_t name_len,
                                     std::string_view sentinel) {
  // The two lengths are those of the opening and closing tags: for the 7-letter name, `<finding>`
  // is 9 bytes and `</finding>` is 10. name_len must therefore match the name in the pattern.
  auto e = actions::first_element(p, reply, name_len + 2, name_len + 3);
  if (!e) return std::nullopt;
  std::string_view t = actions::trim_unicode(*e);
  if (t.empty() || t == sentinel) return std::nullopt;
  return std::string(t);
}

}  // namespace

std::vector<research::NoteItem> extract_notes(std::string_view reply) {
  std::string_view trimmed = actions::trim_unicode(reply);
  std::vector<research::NoteItem> notes;
  if (auto f = note_text(finding_pattern(), trimmed, 7, "NO_FINDING")) {
    notes.push_back({"finding", std::move(*f)});
  }
  if (auto m = note_text(methodology_pattern(), trimmed, 11, "NO_METHODOLOGY")) {
    notes.push_back({"methodology", std::move(*m)});
  }
  return notes;
}

}  // namespace kestrin::agent::notes
