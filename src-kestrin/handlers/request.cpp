#include "handlers/request.hpp"

#include <fmt/format.h>

#include "common/logging.hpp"
#include "json/json.hpp"

namespace kestrin::handlers {
namespace {

constexpr std::string_view kTarget = "kestrin::handlers::request";

bool is_json_content_type(std::string_view ct) {
  std::string lower;
  for (char c : ct.substr(0, ct.find(';'))) {
    if (c != ' ' && c != '\t') {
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

Response unprocessable_body(std::string_view description) {
  return Response::text(
      422,
      fmt::format("Failed to deserialize the JSON body into the target type: {}", description));
}

std::expected<nlohmann::json, Response> json_value_body(const Request& request) {
  if (request.body_mode != http_server::BodyMode::Buffered) {
    // A programming error of the route table: the body was never read.
    log::error(kTarget, "{} {} decodes a JSON body but its route does not read one", request.method,
               request.path);
    return std::unexpected(error_response(ApiError::internal("The route does not read its body")));
  }
  auto ct = request.headers.get("content-type");
  if (!ct || !is_json_content_type(*ct)) {
    return std::unexpected(
        Response::text(415, "Expected request with `Content-Type: application/json`"));
  }
  // A repeated member of the record itself is a refused field, as a missing one is; inside the
  // members' values the strict reader refuses repeats while parsing.
  std::optional<std::string> repeated;
  json::ReadOptions options;
  options.allow_duplicate_key = [&repeated](std::string_view parent, std::string_view key) {
    if (!parent.empty()) return false;
    if (!repeated) repeated = std::string(key);
    return true;
  };
  auto doc = json::parse_strict(request.body, options);
  if (!doc) {
    return std::unexpected(Response::text(
        400, fmt::format("Failed to parse the request body as JSON: {}", doc.error().display())));
  }
  if (repeated)
    return std::unexpected(unprocessable_body(fmt::format("duplicate field `{}`", *repeated)));
  return std::move(*doc);
}

std::expected<nlohmann::json, Response> json_object_body(const Request& request) {
  auto doc = json_value_body(request);
  if (doc && !doc->is_object()) {
    return std::unexpected(
        unprocessable_body(fmt::format("expected an object, found {}", json::kind_name(*doc))));
  }
  return doc;
}

}  // namespace kestrin::handlers
