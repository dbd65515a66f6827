// What the file-operation tags of a reply (read_file, edit_file, overwrite_file, rerun_file)
// share: their attributes, the split of a paired tag into attribute text and body, and the
// removal of one line break at each end of a body.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrin::agent::actions::file_tag {

// The value of the path, title or replace_all attribute in a tag's attribute text; empty when
// the attribute is not there. A name counts only at the start of the text or after white space.
std::string path_attribute(std::string_view attrs);
std::string title_attribute(std::string_view attrs);
std::string replace_all_attribute(std::string_view attrs);

struct PairedTag {
  std::string_view attrs;  // without the white space that follows the tag name
  std::string_view body;
};

// Splits the whole match "<name attrs>body</name>" of a paired tag. The attribute text ends at
// the first ">" outside double quotes, exactly as the tag patterns' attribute group does, so RE2
// is never asked for submatches over a possibly long body.
PairedTag split_paired(std::string_view whole, std::size_t name_len, std::size_t close_len);

// Removes at most one line break ("\r\n" or "\n") at each end.
std::string_view strip_one_newline(std::string_view text);

}  // namespace kestrin::agent::actions::file_tag
