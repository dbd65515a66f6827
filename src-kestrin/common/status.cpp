/*
 * Turns a status into text in two steps: a code is mapped to a fixed string, then joined with the
 * quoted message into one line. The display form takes the sentence for the code, the debug form
 * its short identifier, and both pass the message through the same quoting function, so its
 * escaping can't differ between them. Nothing here changes a Status or keeps state.
 */
#include "common/status.hpp"

#include <fmt/format.h>

#include "common/text.hpp"

namespace kestrin {

// The returned view points at a string literal, so it stays valid for the whole run and the caller
// owns nothing.
std::string_view status_code_name(StatusCode code) {
  // Without a default label, a compiler can warn when a new enumerator has no case here; the
  // switch in status_code_description needs the same addition.
  switch (code) {
    case StatusCode::Ok:
      return "Ok";
    case StatusCode::Cancelled:
      return "Cancelled";
    case StatusCode::Unknown:
      return "Unknown";
    case StatusCode::InvalidArgument:
      return "InvalidArgument";
    case StatusCode::DeadlineExceeded:
      return "DeadlineExceeded";
    case StatusCode::NotFound:
      return "NotFound";
    case StatusCode::AlreadyExists:
      return "AlreadyExists";
    case StatusCode::PermissionDenied:
      return "PermissionDenied";
    case StatusCode::ResourceExhausted:
      return "ResourceExhausted";
    case StatusCode::FailedPrecondition:
      return "FailedPrecondition";
    case StatusCode::Aborted:
      return "Aborted";
    case StatusCode::OutOfRange:
      return "OutOfRange";
    case StatusCode::Unimplemented:
      return "Unimplemented";
    case StatusCode::Internal:
      return "Internal";
    case StatusCode::Unavailable:
      return "Unavailable";
    case StatusCode::DataLoss:
      return "DataLoss";
    case StatusCode::Unauthenticated:
      return "Unauthenticated";
  }
  // Reached only by a value outside the enumerators, such as static_cast<StatusCode>(42), which
  // then reads the same as StatusCode::Unknown.
  return "Unknown";
}

std::string_view status_code_description(StatusCode code) {
  switch (code) {
    case StatusCode::Ok:
      return "The operation completed successfully";
    case StatusCode::Cancelled:
      return "The operation was cancelled";
    case StatusCode::Unknown:
      return "Unknown error";
    case StatusCode::InvalidArgument:
      return "Client specified an invalid argument";
    case StatusCode::DeadlineExceeded:
      return "Deadline expired before operation could complete";
    case StatusCode::NotFound:
      return "Some requested entity was not found";
    case StatusCode::AlreadyExists:
      return "Some entity that we attempted to create already exists";
    case StatusCode::PermissionDenied:
      return "The caller does not have permission to execute the specified operation";
    case StatusCode::ResourceExhausted:
      return "Some resource has been exhausted";
    case StatusCode::FailedPrecondition:
      return "The system is not in a state required for the operation's execution";
    case StatusCode::Aborted:
      return "The operation was aborted";
    case StatusCode::OutOfRange:
      return "Operation was attempted past the valid range";
    case StatusCode::Unimplemented:
      return "Operation is not implemented or not supported";
    case StatusCode::Internal:
      return "Internal error";
    case StatusCode::Unavailable:
      return "The service is currently unavailable";
    case StatusCode::DataLoss:
      return "Unrecoverable data loss or corruption";
    case StatusCode::Unauthenticated:
      return "The request does not have valid authentication credentials";
  }
  // The same fallback as in status_code_name: a cast 42 gives "Unknown error".
  return "Unknown error";
}

std::string quote_message(std::string_view message) { return debug_quoted(message); }

// An empty message still shows as a pair of quotes, since quote_message supplies them and the
// format string has none around the message.
std::string Status::display() const {
  return fmt::format("code: '{}', message: {}", status_code_description(code),
                     quote_message(message));
}

// Doubled braces are fmt's escape for literal ones. "source: None" is constant text, as Status has
// no such field: not_found("x") gives Status { code: NotFound, message: "x", source: None }.
std::string Status::debug() const {
  return fmt::format("Status {{ code: {}, message: {}, source: None }}", status_code_name(code),
                     quote_message(message));
}

}  // namespace kestrin
