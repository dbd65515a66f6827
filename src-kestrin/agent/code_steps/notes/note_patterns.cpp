/*
 * Cuts the two note elements out of a model reply with one regex each, trims them and drops empty
 * or sentinel texts.
 */
#include "agent/code_steps/notes/note_patterns.hpp"

#include <optional>
#include <string>

#include "common/regex.hpp"
#include "common/utf8.hpp"

namespace kestrin::agent::code_steps::notes {

namespace {

// Compiled once, on first use. (?s) lets the dot cross line breaks, and the lazy group ends at the
// first closing tag.
const regex::Pattern& finding_pattern() {
  static const regex::Pattern p(R"((?s)<finding>(.*?)</finding>)");
  return p;
}
const regex::Pattern& methodology_pattern() {
  static const regex::Pattern p(R"((?s)<methodology>(.*?)</methodology>)");
  return p;
}

std::optional<std::string> note_text(const regex::Pattern& p, std::string_view reply,
                                     std::size_t name_len, std::string_view sentinel) {
  // The lengths of the opening and closing tags: for "finding", 7 + 2 covers "<finding>" and 7 + 3
  // covers "</finding>".
  auto e = regex::first_element(p, reply, name_len + 2, name_len + 3);
  if (!e) return std::nullopt;
  std::string_view t = utf8::trim(*e);
  // The sentinel counts only as the whole trimmed text; inside a longer text it is kept.
  if (t.empty() || t == sentinel) return std::nullopt;
  return std::string(t);
}

}  // namespace

std::vector<research::NoteItem> extract_notes(std::string_view reply) {
  std::string_view trimmed = utf8::trim(reply);
  std::vector<research::NoteItem> notes;
  if (auto f = note_text(finding_pattern(), trimmed, 7, "NO_FINDING")) {
    notes.push_back({"finding", std::move(*f)});
  }
  if (auto m = note_text(methodology_pattern(), trimmed, 11, "NO_METHODOLOGY")) {
    notes.push_back({"methodology", std::move(*m)});
  }
  return notes;
}

}  // namespace kestrin::agent::code_steps::notes
