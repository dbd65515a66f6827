// What a method of kestrin.EnvManager is handed and how it answers. A method takes the context of
// the running backend and the request message's bytes, already checked to be one whole
// uncompressed message, and answers the response message's bytes or a status.
//
// Thread-safety: the context is shared by every call and immutable; the services it holds say
// their own rules.
#pragma once

#include <grpcpp/support/status.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/status.hpp"
#include "grpc/wire_decode.hpp"
#include "handlers/method_status.hpp"
#include "handlers/runtime.hpp"
#include "handlers/server_state.hpp"

namespace kestrin::grpc {

using MethodResult = std::expected<std::string, ::grpc::Status>;

// Everything of the running backend that the methods reach.
struct MethodContext {
  // The global database's pool and the classic projects' pools.
  handlers::ServerStatePtr state{};
  // The backend's services: stores, previews, tasks, children, ...
  std::shared_ptr<const handlers::Runtime> runtime{};
  std::filesystem::path app_data{};
  // Requested when the backend stops: long work ends and its call is answered.
  std::stop_token stop{};
};

inline ::grpc::Status status(::grpc::StatusCode code, std::string text) {
  return ::grpc::Status(code, std::move(text));
}

// A backend function's failure as the call's status, unchanged: the codes are gRPC's numbers.
inline ::grpc::Status status(const kestrin::Status& failure) {
  return ::grpc::Status(static_cast<::grpc::StatusCode>(failure.code), failure.message);
}

// Decodes the request as `Request`, or the INTERNAL status with the decode-error text.
template <class Request>
std::expected<Request, ::grpc::Status> decode_request(std::string_view bytes) {
  Request request;
  if (auto error = decode_message(bytes, request)) {
    return std::unexpected(status(::grpc::StatusCode::INTERNAL, *error));
  }
  return request;
}

template <class Response>
MethodResult reply(const Response& response) {
  return response.SerializeAsString();
}

// A method body's failure as the caller sees it: the same code and text.
inline ::grpc::Status status(const handlers::MethodStatus& failure) {
  return status(static_cast<::grpc::StatusCode>(failure.code), failure.message);
}

// A method body's outcome: its answer turned into the response message by `to_message`, or its
// failure as the status.
template <class T, class ToMessage>
MethodResult reply(const handlers::MethodResult<T>& result, ToMessage to_message) {
  if (!result) return std::unexpected(status(result.error()));
  return reply(to_message(*result));
}

// The answer of a method this backend does not serve: UNIMPLEMENTED naming it.
MethodResult not_available(std::string_view method);

}  // namespace kestrin::grpc
