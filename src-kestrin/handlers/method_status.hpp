// The outcome of an environment-manager method body: its answer, or a status code of the gRPC
// set with a message. The gRPC service passes both to the caller unchanged.
// Plain values; safe to copy between threads.
#pragma once

#include <expected>
#include <string>

namespace kestrin::handlers {

enum class StatusCode : int {
  Ok = 0,
  InvalidArgument = 3,
  NotFound = 5,
  AlreadyExists = 6,
  Internal = 13,
};

struct MethodStatus {
  StatusCode code = StatusCode::Internal;
  std::string message;
  std::string display() const { return message; }
  bool operator==(const MethodStatus&) const = default;
};

template <class T>
using MethodResult = std::expected<T, MethodStatus>;

// The answer of a method whose response has no fields.
struct Empty {
  bool operator==(const Empty&) const = default;
};

}  // namespace kestrin::handlers
