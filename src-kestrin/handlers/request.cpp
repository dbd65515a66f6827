/*
 * Turns an incoming request into values a handler can use, or into the response that refuses it.
 * Body reading runs through read_json_body, which checks the route's body mode, the content type
 * and then the text, and collects top-level keys that repeat. json_value_body refuses such repeats
 * outright, and json_object_body adds a check of the value's kind on top of it. Identity headers
 * all pass through header_text, and query parameters are gathered by query_fields before
 * query_bool interprets one. Nothing is kept between calls.
 */
#include "handlers/request.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common/logging.hpp"
#include "json/json.hpp"

namespace kestrin::handlers {
namespace {

constexpr std::string_view kRequestTarget = "kestrin::handlers::request";

bool is_json_content_type(std::string_view ct) {
  std::string lower;
  // Parameters after the first semicolon are cut off; without one, find gives npos and substr
  // keeps the whole text. Blanks are dropped and letters lowered, so "Application/JSON ;
  // charset=utf-8" is compared as "application/json".
  for (char c : ct.substr(0, ct.find(';'))) {
    if (c != ' ' && c != '\t') {
      // std::tolower is undefined for negative values other than EOF, which a byte above 0x7F
      // would be where char is signed, hence the cast.
      lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  // "application/json" and the "+json" kinds.
  return lower == "application/json" ||
         (lower.starts_with("application/") && lower.ends_with("+json"));
}

bool readable_header_value(std::string_view v) {
  for (unsigned char c : v) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

// Missing, unreadable and empty headers all come back as the empty string, so callers need one
// emptiness test and cannot tell the three apart.
std::string header_text(const Request& request, std::string_view name) {
  auto v = request.headers.get(name);
  if (!v || !readable_header_value(*v)) return {};
  return std::string(*v);
}

}  // namespace

int status_code(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::BadInput:
      return 400;
    case ErrorKind::MissingIdentity:
      return 401;
    case ErrorKind::Forbidden:
      return 403;
    case ErrorKind::NotFound:
      return 404;
    case ErrorKind::Conflict:
      return 409;
    case ErrorKind::Internal:
      return 500;
    case ErrorKind::Upstream:
      return 502;
  }
  // Reached only by a value that matches no enumerator. With no default in the switch, compilers
  // can warn when a new kind lacks its case.
  return 500;
}

Response error_response(const ApiError& error) {
  return Response::error(error.status(), error.message);
}

bool CallerIdentity::is_hosted_account() const {
  return auth_method == "VEXORA_CLOUD" && !user_id.empty();
}

CallerIdentity caller_identity(const Request& request) {
  CallerIdentity id;
  id.user_id = header_text(request, "x-user-id");
  id.auth_method = header_text(request, "x-auth-method");
  // An empty text leaves the optional unset, so an override that is present is never empty.
  if (std::string org = header_text(request, "x-workos-org-id"); !org.empty()) {
    id.org_override = std::move(org);
  }
  return id;
}

std::expected<std::string, ApiError> require_user_id(const Request& request) {
  std::string id = header_text(request, "x-user-id");
  if (id.empty())
    return std::unexpected(ApiError::missing_identity("X-User-Id header is required"));
  return id;
}

Response query_rejection(std::string_view message) {
  return Response::text(400, fmt::format("Failed to deserialize query string: {}", message));
}

std::expected<std::vector<std::optional<std::string>>, Response> query_fields(
    const Request& request, std::initializer_list<std::string_view> names) {
  // One slot per wanted name, and a filled slot also serves as the mark that the name was seen.
  std::vector<std::optional<std::string>> values(names.size());
  for (const auto& [name, value] : request.query) {
    size_t i = 0;
    for (std::string_view wanted : names) {
      if (name == wanted) {
        // Tests whether the slot is set, not whether its text is empty: for a wanted name a,
        // "a=&a=1" is refused although the first value was empty.
        if (values[i]) {
          return std::unexpected(query_rejection(fmt::format("duplicate field `{}`", name)));
        }
        values[i] = value;
      }
      ++i;
    }
  }
  return values;
}

Response unprocessable_body(std::string_view description) {
  return Response::text(
      422,
      fmt::format("Failed to deserialize the JSON body into the target type: {}", description));
}

namespace request_detail {

std::expected<JsonBody, Response> read_json_body(const Request& request) {
  // Checked before the content type, so a wrongly registered route answers 500 whatever the caller
  // sent.
  if (request.body_mode != http_server::BodyMode::Buffered) {
    // A programming error of the route table: the body was never read.
    log::error(kRequestTarget, "{} {} decodes a JSON body but its route does not read one",
               request.method, request.path);
    return std::unexpected(error_response(ApiError::internal("The route does not read its body")));
  }
  auto ct = request.headers.get("content-type");
  if (!ct || !is_json_content_type(*ct)) {
    return std::unexpected(
        Response::text(415, "Expected request with `Content-Type: application/json`"));
  }
  // Repeated members of the record itself are for the record reader to judge (a member it reads
  // is refused, others are ignored); inside the members' values the strict reader refuses repeats
  // while parsing.
  JsonBody body;
  json::ReadOptions options;
  // A body's text is refused, not repaired: its sender would never learn that what was stored
  // differs from what was sent.
  options.repair_invalid_utf8 = false;
  // The callback fills body.repeated while parse_strict runs, so body must be declared before the
  // parse and outlive it. Returning true lets parsing go on.
  options.allow_duplicate_key = [&body](std::string_view parent, std::string_view key) {
    if (!parent.empty()) return false;
    // Keeps each key once, in the order first reported, however often it repeats.
    if (std::find(body.repeated.begin(), body.repeated.end(), key) == body.repeated.end()) {
      body.repeated.emplace_back(key);
    }
    return true;
  };
  auto bytes = request.body.view();
  if (!bytes) {
    log::error(kRequestTarget, "{} {}: the request body cannot be read: {}", request.method,
               request.path, bytes.error().message());
    return std::unexpected(error_response(ApiError::internal("Failed to read the request body")));
  }
  auto doc = json::parse_strict(*bytes, options);
  if (!doc) {
    return std::unexpected(Response::text(
        400, fmt::format("Failed to parse the request body as JSON: {}", doc.error().display())));
  }
  body.value = std::move(*doc);
  return body;
}

std::expected<nlohmann::json, Response> positional_object(const nlohmann::json& array,
                                                          std::span<const std::string_view> names,
                                                          std::string_view body_name,
                                                          std::size_t minimum) {
  // The message gives the full number of names even when the minimum is lower: one element against
  // three names and a minimum of two reads "invalid length 1, expected ... with 3 elements".
  if (array.size() < minimum) {
    return std::unexpected(unprocessable_body(fmt::format(
        "invalid length {}, expected {} with {} elements", array.size(), body_name, names.size())));
  }
  // This bound also keeps names[i] within range in the loop below.
  if (array.size() > names.size()) {
    return std::unexpected(unprocessable_body(
        fmt::format("invalid length {}, expected fewer elements in array", array.size())));
  }
  // Starts as an explicit object because a default json value is null, which json_body would
  // refuse after an empty array with a minimum of zero. Names beyond the array get no member at
  // all, not a null: [1,2] for a, b, c gives {"a":1,"b":2}.
  nlohmann::json object = nlohmann::json::object();
  for (size_t i = 0; i < array.size(); ++i) object[std::string(names[i])] = array[i];
  return object;
}

Response not_an_object(const nlohmann::json& value, std::string_view body_name) {
  return unprocessable_body(
      fmt::format("expected {}, found {}", body_name, json::kind_name(value)));
}

}  // namespace request_detail

std::expected<nlohmann::json, Response> json_value_body(const Request& request) {
  auto body = request_detail::read_json_body(request);
  if (!body) return std::unexpected(std::move(body.error()));
  // No record reader follows here to judge which members matter, so any top-level repeat is
  // refused, naming the first one found.
  if (!body->repeated.empty()) {
    return std::unexpected(
        unprocessable_body(fmt::format("duplicate field `{}`", body->repeated.front())));
  }
  return std::move(body->value);
}

std::expected<nlohmann::json, Response> json_object_body(const Request& request) {
  auto doc = json_value_body(request);
  // A refusal from json_value_body skips this check and is returned unchanged.
  if (doc && !doc->is_object()) {
    return std::unexpected(
        unprocessable_body(fmt::format("expected an object, found {}", json::kind_name(*doc))));
  }
  return doc;
}

std::expected<bool, Response> query_bool(const std::optional<std::string>& value, bool absent) {
  // Only an absent parameter takes the default; one given with an empty value, like "True" or "1",
  // falls through to the refusal.
  if (!value) return absent;
  if (*value == "true") return true;
  if (*value == "false") return false;
  return std::unexpected(query_rejection("provided string was not `true` or `false`"));
}

}  // namespace kestrin::handlers
