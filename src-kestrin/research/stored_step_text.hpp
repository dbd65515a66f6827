// The written form of a stored step content (serialize_step_content of what
// deserialize_step_content reads) made straight from the stored text, without reading it into
// records: the members are put in declaration order and the defaults of absent fields filled in,
// and every value is copied as it stands.
//
// Only a text in the form the backend stores is taken this way: compact, every object's keys in
// ascending byte order without escapes, every string and number exactly as the compact writers
// write it, every field of the kind its record reads. Any other text (a refusal among them) is
// left to the full read, which gives the same answer for a text taken here.
#pragma once

#include <string>
#include <string_view>

namespace kestrin::research {

// Appends the written form of `stored` to `out` and answers true, or answers false and leaves
// `out` as it was.
bool append_written_from_stored(std::string_view stored, std::string& out);

}  // namespace kestrin::research
