// The GraphQL exchange with the self-hosted platform: every document goes out through
// execute_graphql, one POST to the client's GraphQL address with the bearer token and the body
// {"query":document,"variables":object} written compactly in that order. The reply body decides,
// whatever the HTTP status: a body that is not a JSON object of the expected shape is an Http
// error, an "errors" member (even an empty list, even beside data) a GraphQl error with the
// messages joined by "; ", a missing or null "data" the GraphQl error "no data in response".
// Nothing is retried and nothing is logged here; the token never appears in an error text.
//
// The reply records read members exactly by name, ignore the ones they do not name, and refuse
// a repeated member or a member of the wrong type.
//
// Thread-safety: execute_graphql uses the client it is given, one task at a time.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fx_client/client.hpp"
#include "fx_client/error.hpp"
#include "json/record_reader.hpp"

namespace kestrin::fx_client {

inline constexpr std::string_view kMeDocument = "query { me { username } }";

struct MeUser {
  std::string username;
};
struct MeData {
  MeUser me;
};
struct AppNode {
  std::string app_id;
};
// The app lookup by slug; none: the platform has no app with that slug.
struct AppData {
  std::optional<AppNode> app;
};
struct UpdateAppData {
  AppNode updateOneApp;
};
struct CreateAppData {
  AppNode createOneApp;
};

json::FieldResult convert(const nlohmann::json& v, MeUser& out, std::string_view key);
json::FieldResult convert(const nlohmann::json& v, MeData& out, std::string_view key);
json::FieldResult convert(const nlohmann::json& v, AppNode& out, std::string_view key);
json::FieldResult convert(const nlohmann::json& v, AppData& out, std::string_view key);
json::FieldResult convert(const nlohmann::json& v, UpdateAppData& out, std::string_view key);
json::FieldResult convert(const nlohmann::json& v, CreateAppData& out, std::string_view key);

// The request body of a document: {"query":...,"variables":...}, compact.
std::string graphql_request_body(std::string_view document,
                                 const nlohmann::ordered_json& variables);

namespace detail {

// The reply envelope as read: the data member (absent when missing or null) and, when present,
// the error messages; or the Http error of a body that does not decode.
struct Envelope {
  std::optional<nlohmann::json> data;
  std::optional<std::vector<std::string>> errors;
};
std::expected<Envelope, FxClientError> post_graphql(const FxClient& client,
                                                    std::string_view document,
                                                    const nlohmann::ordered_json& variables);
FxClientError undecodable(const FxClient& client, const std::string& what);
std::expected<void, FxClientError> envelope_failure(const Envelope& envelope);

}  // namespace detail

// Sends `document` with `variables` and gives the reply's data as T.
template <class T>
std::expected<T, FxClientError> execute_graphql(const FxClient& client, std::string_view document,
                                                const nlohmann::ordered_json& variables) {
  auto envelope = detail::post_graphql(client, document, variables);
  if (!envelope) return std::unexpected(std::move(envelope.error()));
  T data{};
  if (envelope->data) {
    if (auto e = convert(*envelope->data, data, "data")) {
      return std::unexpected(detail::undecodable(client, e->message));
    }
  }
  if (auto failed = detail::envelope_failure(*envelope); !failed) {
    return std::unexpected(std::move(failed.error()));
  }
  return data;
}

}  // namespace kestrin::fx_client
