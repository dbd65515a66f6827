// The methods of kestrin.EnvManager: the method table in definition order, each entry its path,
// its request type, its handler and where the handler runs.
//
// Thread-safety: the table is immutable; handlers run concurrently and share only the context.
#pragma once

#include <google/protobuf/descriptor.h>

#include <span>
#include <string_view>

#include "grpc/method.hpp"

namespace kestrin::grpc {

enum class Work {
  // On the server's own thread: the method does nothing that waits.
  InCall,
  // Handed to the server's blocking pool: databases, files, stores.
  Blocking,
  // Waits for slots of its own, for as long as a Python run, an install or a start takes: runs
  // on a thread of its own, so that it never holds one that the short methods need.
  Long,
};

struct Method {
  std::string_view name;
  // "/kestrin.EnvManager/" followed by the name.
  std::string_view path;
  // The request message type, to check every message of a request as it arrives.
  const google::protobuf::Descriptor* (*request_type)();
  MethodResult (*handle)(const MethodContext& context, std::string_view request);
  Work work = Work::Blocking;
  // The INTERNAL status text when the handler throws; {} is the exception's text.
  std::string_view failure_text;
};

// The 36 methods in the order of the service definition.
std::span<const Method> env_manager_methods();
// The method of `table` whose path is exactly `path`, or nullptr.
const Method* find_method(std::span<const Method> table, std::string_view path);

}  // namespace kestrin::grpc
