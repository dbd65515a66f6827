// The multipart body a create or a message route takes, and the request that posts it: the text
// fields in order, then (unless `file_bytes` is empty) one file "data.csv" as the "files" part.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/http_client.hpp"

namespace kestrin::test {

std::string upload_form(const std::vector<std::pair<std::string, std::string>>& fields,
                        std::string_view file_bytes);

// POSTs `body` (an upload_form) to `target` with its multipart content type.
HttpReply post_upload_form(uint16_t port, const std::string& target, const std::string& body);

}  // namespace kestrin::test
