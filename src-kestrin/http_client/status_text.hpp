// The text of an HTTP status as messages show it: the code, a blank and its standard reason
// phrase ("401 Unauthorized"), or "<unknown status code>" in place of the phrase for a code that
// has none. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrin::http_client {

// The registered reason phrase of `status`, or none.
std::optional<std::string_view> reason_phrase(uint16_t status);

// "{status} {phrase}"
std::string status_text(uint16_t status);

}  // namespace kestrin::http_client
