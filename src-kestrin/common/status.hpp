// Status: a failure in the model of remote-call statuses, a code and a message. Environment
// helpers report their failures this way also where no remote caller is involved, so the same
// value can travel unchanged to a method's answer. Two text forms reach users: display()
// ("code: 'Internal error', message: \"...\"") and debug() ("Status { code: Internal, message:
// \"...\", source: None }"); both quote the message as quote_message does.
//
// Thread-safety: plain values.
#pragma once

#include <string>
#include <string_view>

namespace kestrin {

enum class StatusCode {
  Ok = 0,
  Cancelled = 1,
  Unknown = 2,
  InvalidArgument = 3,
  DeadlineExceeded = 4,
  NotFound = 5,
  AlreadyExists = 6,
  PermissionDenied = 7,
  ResourceExhausted = 8,
  FailedPrecondition = 9,
  Aborted = 10,
  OutOfRange = 11,
  Unimplemented = 12,
  Internal = 13,
  Unavailable = 14,
  DataLoss = 15,
  Unauthenticated = 16,
};

// "NotFound", "Internal", ...
std::string_view status_code_name(StatusCode code);
// "Some requested entity was not found", "Internal error", ...
std::string_view status_code_description(StatusCode code);

// The message between double quotes: a backslash and a double quote get a backslash before them,
// line feed, carriage return and tab become \n, \r and \t, any other control character
// \u{hex}; everything else stays as it is.
std::string quote_message(std::string_view message);

struct Status {
  StatusCode code = StatusCode::Internal;
  std::string message;

  static Status internal(std::string m) { return {StatusCode::Internal, std::move(m)}; }
  static Status not_found(std::string m) { return {StatusCode::NotFound, std::move(m)}; }
  static Status invalid_argument(std::string m) {
    return {StatusCode::InvalidArgument, std::move(m)};
  }
  static Status permission_denied(std::string m) {
    return {StatusCode::PermissionDenied, std::move(m)};
  }

  std::string display() const;
  std::string debug() const;
  bool operator==(const Status&) const = default;
};

}  // namespace kestrin
