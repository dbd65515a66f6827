// Checks a request message's bytes against its message type before protobuf parses them, so that
// a malformed request is refused with a text that names the failing field ("failed to decode
// Protobuf message: EnvVarsUpdate.env_name: invalid string value: data is not UTF-8 encoded")
// instead of protobuf's bare parse failure. Unknown fields of every wire type are skipped.
//
// Thread-safety: pure functions.
#pragma once

#include <google/protobuf/message.h>

#include <optional>
#include <string>
#include <string_view>

namespace kestrin::grpc {

// The full status text of the first fault in `bytes` read as `type`, or nullopt when they decode.
std::optional<std::string> check_message_bytes(const google::protobuf::Descriptor& type,
                                               std::string_view bytes);

// Checks and then parses `bytes` into `out`; the error is the status text.
std::optional<std::string> decode_message(std::string_view bytes, google::protobuf::Message& out);

}  // namespace kestrin::grpc
