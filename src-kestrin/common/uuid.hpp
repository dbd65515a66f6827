// Row and object ids: version-4 UUIDs as lower-case hyphenated text, and name-based (version 5,
// SHA-1) UUIDs for ids that must come out the same every time for the same name.
#pragma once

#include <string>
#include <string_view>

namespace kestrin {

std::string new_uuid_v4();

// The OID namespace of RFC 9562.
inline constexpr std::string_view kUuidOidNamespace = "6ba7b812-9dad-11d1-80b4-00c04fd430c8";
// The version-5 UUID of `name` (its bytes as given) in the namespace `namespace_id`, a UUID in
// hyphenated text (REQUIRES: is_uuid_text(namespace_id)); lower-case hyphenated text.
std::string uuid_v5(std::string_view namespace_id, std::string_view name);
// True for the 36-character hyphenated form (any case, any version).
bool is_uuid_text(std::string_view s);

}  // namespace kestrin
