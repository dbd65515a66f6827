// Recognising an over-long conversation in the free text of a failed gateway answer. The
// gateway and the models behind it word this differently, so a fixed list of phrases decides;
// the verdict turns a failure into the one error the agent answers by compacting and retrying.
#pragma once

#include <string>
#include <string_view>

namespace kestrin::llm {

bool is_context_length_error(std::string_view text);

// Lower-cased for substring tests against ASCII phrases: ASCII letters are lowered, and so are
// the two non-ASCII characters whose lower case holds an ASCII letter (KELVIN SIGN gives "k",
// LATIN CAPITAL LETTER I WITH DOT ABOVE gives "i" and a combining dot). Other characters are
// kept, which cannot change whether an ASCII phrase is contained.
std::string lower_for_match(std::string_view text);

}  // namespace kestrin::llm
