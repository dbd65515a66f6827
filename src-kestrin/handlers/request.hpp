// What every route handler shares in reading a request and in answering a failure:
//  - the JSON body: the content type check, one strict JSON value read through the one JSON
//    module, and a record decoded from it field by field (from an object, or from an array where
//    the record takes that form too). A body the framework cannot take is refused in plain text
//    before the handler's own logic runs: 415 "Expected request with
//    `Content-Type: application/json`", 400 "Failed to parse the request body as JSON: {}"
//    (invalid UTF-8 included: a body is never stored other than as sent), 422 "Failed to
//    deserialize the JSON body into the target type: {}";
//  - the query parameters of a route, refused in plain text when a name repeats;
//  - the caller's identity headers (X-User-Id, X-Auth-Method, X-Workos-Org-Id);
//  - the failures a handler itself detects, as an error kind with its status and the error body
//    {"error": message}.
//
// Thread-safety: plain functions of their arguments; safe from any thread.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <expected>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http_server/http_types.hpp"
#include "json/record_reader.hpp"

namespace kestrin::handlers {

using http_server::Request;
using http_server::Response;

// The failures a handler reports, each with one status code.
enum class ErrorKind {
  BadInput,         // 400
  MissingIdentity,  // 401
  Forbidden,        // 403
  NotFound,         // 404
  Conflict,         // 409
  Internal,         // 500
  Upstream,         // 502: an outside service failed or answered badly
};

int status_code(ErrorKind kind);

struct ApiError {
  ErrorKind kind = ErrorKind::Internal;
  std::string message;

  static ApiError bad_input(std::string m) { return {ErrorKind::BadInput, std::move(m)}; }
  static ApiError missing_identity(std::string m) {
    return {ErrorKind::MissingIdentity, std::move(m)};
  }
  static ApiError forbidden(std::string m) { return {ErrorKind::Forbidden, std::move(m)}; }
  static ApiError not_found(std::string m) { return {ErrorKind::NotFound, std::move(m)}; }
  static ApiError conflict(std::string m) { return {ErrorKind::Conflict, std::move(m)}; }
  static ApiError internal(std::string m) { return {ErrorKind::Internal, std::move(m)}; }
  static ApiError upstream(std::string m) { return {ErrorKind::Upstream, std::move(m)}; }

  int status() const { return status_code(kind); }
  const std::string& display() const { return message; }
  bool operator==(const ApiError&) const = default;
};

// The error body {"error": message} with the kind's status.
Response error_response(const ApiError& error);

// The caller as the identity headers name it. A header counts only when every byte of its
// value is a tab or lies from 0x20 to 0x7E; of repeated headers the first counts. Values are
// kept exactly as sent.
struct CallerIdentity {
  std::string user_id;                      // X-User-Id; empty when missing or unreadable
  std::string auth_method;                  // X-Auth-Method; likewise
  std::optional<std::string> org_override;  // X-Workos-Org-Id; only when present and not empty
  // The auth method is exactly "VEXORA_CLOUD" and the user id is not empty.
  bool is_hosted_account() const;
};

CallerIdentity caller_identity(const Request& request);

// The X-User-Id of a route that cannot run without one: a missing, empty or unreadable header
// is MissingIdentity "X-User-Id header is required".
std::expected<std::string, ApiError> require_user_id(const Request& request);

// 400 in plain text "Failed to deserialize query string: {message}": a query string that does
// not read as the route's parameters, refused before the handler's own logic runs.
Response query_rejection(std::string_view message);

// The query parameters `names` as texts, in the order of `names` (none for one not given; a
// name given with an empty value is the empty text); other names are ignored. A name given
// twice is refused: query_rejection("duplicate field `{name}`").
std::expected<std::vector<std::optional<std::string>>, Response> query_fields(
    const Request& request, std::initializer_list<std::string_view> names);

// The reader a body record fills its fields with (json/record_reader.hpp).
using RecordFields = json::Fields<nlohmann::json>;

// A request body record: default-constructible, reading its members from the body's object.
// Members it does not read are ignored, also when they are repeated; a member it reads that is
// repeated is refused ("duplicate field `name`").
//
// A record may also declare, as static members:
//  - `body_name`: how refusals name the type the body should have ("struct TokenRequest");
//    without it, "an object";
//  - `positional_fields`: the names of its members in order. The record is then also read from
//    a JSON array of exactly that many elements, the i-th element being the member of the i-th
//    name ("invalid length 1, expected struct X with 2 elements" when it is shorter);
//  - `positional_minimum`: with `positional_fields`, the fewest elements such an array may
//    have; the members of the missing trailing elements are absent.
template <class T>
concept BodyRecord = std::default_initializable<T> && requires(T& record, RecordFields& fields) {
  record.read(fields);
};

template <class T>
concept NamedBody = requires {
  { T::body_name } -> std::convertible_to<std::string_view>;
};

template <class T>
concept PositionalBody = requires {
  { T::positional_fields.size() } -> std::convertible_to<std::size_t>;
  { T::positional_fields[0] } -> std::convertible_to<std::string_view>;
};

// The body as one JSON value of any kind, or the refusal to send as it stands: for a record that
// also has a positional (array) form. A key repeated in a top-level object is a refused field
// (422); anywhere deeper the strict reader refuses it (400). A route must be registered to read
// its body buffered; otherwise this is a 500 that names the fault.
std::expected<nlohmann::json, Response> json_value_body(const Request& request);

// json_value_body, and a value that is not an object is refused (422).
std::expected<nlohmann::json, Response> json_object_body(const Request& request);

// A boolean query value read by query_fields: exactly "true" or "false"; none gives `absent`;
// any other text is refused with "provided string was not `true` or `false`".
std::expected<bool, Response> query_bool(const std::optional<std::string>& value, bool absent);

// 422 "Failed to deserialize the JSON body into the target type: {description}".
Response unprocessable_body(std::string_view description);

namespace request_detail {

// The body as one JSON value with the keys repeated at its top level (the later member
// stands), or the refusal of its content type or text.
struct JsonBody {
  nlohmann::json value;
  std::vector<std::string> repeated;
};
std::expected<JsonBody, Response> read_json_body(const Request& request);

// The array read as the object of the first names, or the refusal of its length (fewer than
// `minimum` elements, or more than there are names).
std::expected<nlohmann::json, Response> positional_object(const nlohmann::json& array,
                                                          std::span<const std::string_view> names,
                                                          std::string_view body_name,
                                                          std::size_t minimum);

// 422 for a body that is not an object ("expected {body_name}, found a string").
Response not_an_object(const nlohmann::json& value, std::string_view body_name);

template <class T>
constexpr std::string_view body_name() {
  if constexpr (NamedBody<T>) {
    return T::body_name;
  } else {
    return "an object";
  }
}

}  // namespace request_detail

// The body decoded into `T`, or the refusal to send as it stands.
template <BodyRecord T>
std::expected<T, Response> json_body(const Request& request) {
  auto body = request_detail::read_json_body(request);
  if (!body) return std::unexpected(std::move(body.error()));
  constexpr std::string_view name = request_detail::body_name<T>();
  if constexpr (PositionalBody<T>) {
    if (body->value.is_array()) {
      std::size_t minimum = T::positional_fields.size();
      if constexpr (requires { T::positional_minimum; }) minimum = T::positional_minimum;
      auto object =
          request_detail::positional_object(body->value, T::positional_fields, name, minimum);
      if (!object) return std::unexpected(std::move(object.error()));
      body->value = std::move(*object);
    }
  }
  if (!body->value.is_object()) {
    return std::unexpected(request_detail::not_an_object(body->value, name));
  }
  T record{};
  RecordFields fields(body->value, "the request body");
  fields.refuse_repeated(std::move(body->repeated));
  record.read(fields);
  if (fields.error()) return std::unexpected(unprocessable_body(fields.error()->message));
  return record;
}

}  // namespace kestrin::handlers
