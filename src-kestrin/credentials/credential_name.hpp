// The one rule for the names of project and user secrets: trimmed of Unicode white space, "-"
// and blanks turned into "_", upper-cased by the full Unicode mapping, and then an identifier of
// ASCII letters, digits and "_" that does not start with a digit. Pure function.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrin::credentials {

// The normal form of `name`, or none when the name is not acceptable.
std::optional<std::string> normalize_credential_name(std::string_view name);

}  // namespace kestrin::credentials
