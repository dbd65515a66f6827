/*
 * Turns a reply into an ordered list of blocks. The text is repaired if needed and stripped of
 * fences, and thinking is extracted from the result and masked. The tag parsers then run over the
 * masked copy. Masking keeps the length, so the offsets of thoughts, tags and gaps all refer to
 * the same cleaned text; they do not refer to the original reply. Sorting by start must come
 * before the gaps are filled.
 */
#include "agent/actions/parsing/parsing.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

#include "agent/actions/ask_user/block.hpp"
#include "agent/actions/code_blocks/code_blocks.hpp"
#include "agent/actions/done/block.hpp"
#include "agent/actions/edit_file/block.hpp"
#include "agent/actions/install_dependency/block.hpp"
#include "agent/actions/list_dependencies/block.hpp"
#include "agent/actions/overwrite_file/block.hpp"
#include "agent/actions/read_file/block.hpp"
#include "agent/actions/remove_dependency/block.hpp"
#include "agent/actions/rerun_file/block.hpp"
#include "agent/actions/set_credential/block.hpp"
#include "agent/actions/thinking/block.hpp"
#include "agent/actions/todos/block.hpp"
#include "common/regex.hpp"
#include "common/utf8.hpp"
#include "json/json.hpp"

namespace kestrin::agent::actions::parsing {

using research::BlockKind;

namespace {

// With (?m) the anchors work per line, but \s* can also cross line breaks, so blank lines next to
// a fence may go with it.
const regex::Pattern& code_fence_pattern() {
  static const regex::Pattern p(R"((?m)^\s*```\w*\s*$)");
  return p;
}

template <BlockKind K, class P>
void append_all(std::vector<PositionedBlock>& out, std::vector<Spanned<P>>&& found) {
  for (auto& s : found) {
    out.push_back({s.start, s.end, ParsedBlock::make<K>(std::move(s.payload))});
  }
}

// The span is read before the match is moved into to_fields.
template <BlockKind K>
void append_code(std::vector<PositionedBlock>& out, std::string_view masked,
                 std::string_view kind) {
  for (auto& m : code_blocks::extract_code_blocks(masked, kind)) {
    std::size_t start = m.start, end = m.end;
    out.push_back({start, end, ParsedBlock::make<K>(code_blocks::to_fields(std::move(m)))});
  }
}

// Gaps of white space alone produce no block, so the line breaks between two tags leave no trace.
void append_unwrapped(std::vector<ParsedBlock>& out, std::string_view gap) {
  std::string_view t = utf8::trim(gap);
  if (!t.empty()) {
    out.push_back(
        ParsedBlock::make<BlockKind::Unwrapped>(research::UnwrappedFields{std::string(t)}));
  }
}

}  // namespace

std::string remove_code_fences(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t cursor = 0;
  // Copies the text between matches. The line break after a fence stays when text follows
  // directly: "a\n```python\nb" becomes "a\n\nb".
  regex::for_each_match<1>(code_fence_pattern(), text, [&](const regex::Match<1>& m) {
    out.append(text.substr(cursor, m.start - cursor));
    cursor = m.end;
  });
  out.append(text.substr(cursor));
  return out;
}

// Bytes are replaced one for one, which keeps every offset valid, and line breaks survive so that
// line structure stays the same. Range 1..4 of "ab\ncd" gives "a \n d". An empty range changes
// nothing.
std::string mask_ranges(std::string_view text, const std::vector<ByteRange>& ranges) {
  std::string masked(text);
  for (const auto& r : ranges) {
    // Checked in every build: a bad range is a programming error, never a write past the text.
    if (r.start > r.end || r.end > masked.size()) {
      throw std::out_of_range(
          fmt::format("mask range {}..{} outside text of {} bytes", r.start, r.end, masked.size()));
    }
    for (std::size_t i = r.start; i < r.end; ++i) {
      if (masked[i] != '\n') masked[i] = ' ';
    }
  }
  // Ranges that split a character would leave half of it behind.
  if (!utf8::is_valid(masked)) {
    throw std::logic_error("masking only replaces bytes with ASCII space/newline");
  }
  return masked;
}

std::vector<ParsedBlock> parse_blocks(std::string_view text) {
  if (text.empty()) return {};
  // The patterns read UTF-8; a reply that is not well-formed gets U+FFFD for each bad sequence
  // rather than matches that split characters.
  std::string repaired;
  // `text` is pointed at `repaired`, so that string has to live as long as the function uses the
  // view.
  if (!utf8::is_valid(text)) {
    repaired = utf8::repair(text);
    text = repaired;
  }

  // Fences go before any offset is taken; removing them later would shift the spans.
  const std::string cleaned = remove_code_fences(text);
  auto thoughts = thinking::extract_thinking_blocks(cleaned);
  std::vector<ByteRange> ranges;
  ranges.reserve(thoughts.size());
  for (const auto& t : thoughts) ranges.push_back({t.start, t.end});
  const std::string masked = mask_ranges(cleaned, ranges);

  std::vector<PositionedBlock> found;
  // The order of these calls matters only for blocks with the same start, which the stable sort
  // leaves in the order they were added.
  append_code<BlockKind::ExecutePython>(found, masked, "execute_python");
  append_code<BlockKind::Writeup>(found, masked, "writeup");
  append_code<BlockKind::FlarnApp>(found, masked, "flarn_app");
  append_all<BlockKind::AskUser>(found, ask_user::parse_ask_user_blocks(masked));
  append_all<BlockKind::SetCredential>(found, set_credential::parse_set_credential_blocks(masked));
  append_all<BlockKind::ReadFile>(found, read_file::parse_read_file_blocks(masked));
  append_all<BlockKind::EditFile>(found, edit_file::parse_edit_file_blocks(masked));
  append_all<BlockKind::OverwriteFile>(found, overwrite_file::parse_overwrite_file_blocks(masked));
  append_all<BlockKind::RerunFile>(found, rerun_file::parse_rerun_file_blocks(masked));
  append_all<BlockKind::InstallDependency>(
      found, install_dependency::parse_install_dependency_blocks(masked));
  append_all<BlockKind::RemoveDependency>(
      found, remove_dependency::parse_remove_dependency_blocks(masked));
  append_all<BlockKind::ListDependencies>(
      found, list_dependencies::parse_list_dependencies_blocks(masked));
  if (auto t = todos::parse_todos_block(masked)) {
    found.push_back({t->start, t->end, ParsedBlock::make<BlockKind::Todos>(std::move(t->payload))});
  }
  if (auto d = done::parse_done_block(masked)) {
    found.push_back({d->start, d->end, ParsedBlock::make<BlockKind::Done>(std::move(d->payload))});
  }
  // Thoughts were taken from the unmasked text and join the list here, so their masked ranges are
  // covered by blocks and do not show up as gaps.
  for (auto& t : thoughts) {
    found.push_back(
        {t.start, t.end,
         ParsedBlock::make<BlockKind::Thinking>(research::ThinkingBlock{std::move(t.text)})});
  }

  std::stable_sort(
      found.begin(), found.end(),
      [](const PositionedBlock& a, const PositionedBlock& b) { return a.start < b.start; });

  std::vector<ParsedBlock> result;
  // There is at most one gap before each block and one after the last.
  result.reserve(found.size() * 2 + 1);
  std::string_view clean_view = cleaned;
  std::size_t cursor = 0;
  for (auto& p : found) {
    if (p.start > cursor) append_unwrapped(result, clean_view.substr(cursor, p.start - cursor));
    result.push_back(std::move(p.block));
    // The cursor never moves back. After a block at 0..50, one at 10..20 is still added, but the
    // next gap starts at 50, so text already covered is not repeated as unwrapped.
    cursor = std::max(cursor, p.end);
  }
  if (clean_view.size() > cursor) append_unwrapped(result, clean_view.substr(cursor));
  return result;
}

}  // namespace kestrin::agent::actions::parsing
