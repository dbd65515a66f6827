// Replies that reach us as a serialised list of content blocks ([{"type": "text", "text": ...}],
// possibly printed Python-style with single quotes and True/False/None) become the plain text of
// their text parts, joined with line feeds; a list of blocks without a text part (an image alone)
// gives the empty text. Every other reply, an array that is not a list of blocks among them, and
// every list we cannot read, stays exactly as it came.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrin::agent::actions::content_blocks {

std::string unwrap_content_block_text(std::string_view text);

// Rewrites quoted strings of either quote kind as JSON strings and True/False/None as JSON
// literals, leaving everything else as it stands; none when a quoted string is not terminated.
std::optional<std::string> repair_json_text(std::string_view text);

}  // namespace kestrin::agent::actions::content_blocks
