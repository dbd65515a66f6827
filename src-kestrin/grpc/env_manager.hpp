// The methods of kestrin.EnvManager: the method table in definition order, each entry its path
// and its handler. A handler takes the request message's bytes, already checked to be one whole
// uncompressed message, and answers the response message's bytes or a status.
//
// Thread-safety: handlers run concurrently on the server's threads and share no state.
#pragma once

#include <google/protobuf/descriptor.h>
#include <grpcpp/support/status.h>

#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace kestrin::grpc {

using MethodResult = std::expected<std::string, ::grpc::Status>;

struct Method {
  std::string_view name;
  // "/kestrin.EnvManager/" followed by the name.
  std::string_view path;
  // The request message type, to check every message of a request as it arrives.
  const google::protobuf::Descriptor* (*request_type)();
  MethodResult (*handle)(const Method& method, std::string_view request);
};

// The 36 methods in the order of the service definition.
std::span<const Method> methods();
// The method whose path is exactly `path`, or nullptr.
const Method* find_method(std::string_view path);

}  // namespace kestrin::grpc
