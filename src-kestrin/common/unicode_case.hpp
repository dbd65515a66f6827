// Unicode upper- and lower-casing by the full, locale-independent mapping, where one character may
// become several (U+00DF becomes "SS", U+FB01 "FI"). Characters are read with the UTF-8 module's
// decoder; an ill-formed sequence is kept byte for byte as it stands and the well-formed text
// around it is mapped, so no input is refused and no byte is invented. ASCII text is mapped
// without leaving this module. Pure function; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace kestrin {

std::string to_upper_full(std::string_view utf8);
std::string to_lower_full(std::string_view utf8);

}  // namespace kestrin
