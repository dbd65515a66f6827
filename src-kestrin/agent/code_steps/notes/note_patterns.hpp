// Reads the notes the model writes about a code result: a <finding> and a <methodology>, each
// left out when empty or when the model wrote its "nothing to say" sentinel.
#pragma once

#include <string_view>
#include <vector>

#include "research/step_records.hpp"

namespace kestrin::agent::code_steps::notes {

// At most one "finding" note, then at most one "methodology" note.
std::vector<research::NoteItem> extract_notes(std::string_view reply);

}  // namespace kestrin::agent::code_steps::notes
