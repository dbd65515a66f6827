// Large documents whose long strings are only carried through, such as stored steps answered in
// another key order: the long string values of a text are set aside before it is read into a
// tree, and put back, byte for byte, into the compact text written from that tree. Reading and
// writing then cost what the rest of the document costs, and the long texts are copied once.
//
// A value is set aside only when its bytes are exactly what the compact writers (json.hpp) write
// for the string it holds: well-formed UTF-8, no escape the writers would not use. The stand-in
// is a string of its own, so the text with stand-ins is valid JSON exactly when the original is,
// and written back it gives the text that reading and writing the original would have given.
// Object keys are never set aside.
//
// Thread-safety: a plain value; it points into the text it was made from, which must outlive it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::json {

class LongStrings {
 public:
  // The string values of `text` of at least `min_bytes` bytes (quotes included) that can stand
  // for themselves. None is set aside from a text that holds U+0000 followed by U+0001, the
  // stand-ins' own start: a string holding them could not be told from a stand-in.
  static LongStrings set_aside(std::string_view text, std::size_t min_bytes);

  // The text to read: the original with a short stand-in for each value set aside.
  std::string_view text() const { return tokens_.empty() ? original_ : std::string_view(text_); }
  // How many values were set aside.
  std::size_t count() const { return tokens_.size(); }

  // Appends `written`, a compact text written from a tree read from text(), with each stand-in
  // replaced by the value it stands for, as it stood in the original.
  void restore(std::string& out, std::string_view written) const;

 private:
  std::string_view original_;
  std::string text_;
  std::vector<std::string_view> tokens_;  // quotes included, into original_
};

}  // namespace kestrin::json
