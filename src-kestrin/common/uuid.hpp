// Row and object ids: version-4 UUIDs as lower-case hyphenated text.
#pragma once

#include <string>
#include <string_view>

namespace kestrin {

std::string new_uuid_v4();
// True for the 36-character hyphenated form (any case, any version).
bool is_uuid_text(std::string_view s);

}  // namespace kestrin
