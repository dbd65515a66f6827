/*
 * Sends a GraphQL document to the platform by HTTP POST and sorts the outcome into data, GraphQL
 * errors or HTTP errors. execute_graphql drives it: post_graphql sends the request and splits the
 * reply into an Envelope, the convert overload for the wanted record fills a struct from its data,
 * and envelope_failure then decides whether the exchange succeeded. Since conversion comes first,
 * data of the wrong shape is reported as undecodable even when the reply also holds errors.
 */
#include "fx_client/graphql.hpp"

#include <fmt/format.h>

#include "json/json.hpp"

namespace kestrin::fx_client {
namespace {

struct GqlError {
  std::string message;
};

json::FieldResult convert(const nlohmann::json& v, GqlError& out, std::string_view) {
  return json::Fields(v, "struct GqlError").required("message", out.message).error();
}

}  // namespace

json::FieldResult convert(const nlohmann::json& v, MeUser& out, std::string_view) {
  return json::Fields(v, "struct MeUser").required("username", out.username).error();
}
json::FieldResult convert(const nlohmann::json& v, MeData& out, std::string_view) {
  return json::Fields(v, "struct MeData").required("me", out.me).error();
}
json::FieldResult convert(const nlohmann::json& v, AppNode& out, std::string_view) {
  return json::Fields(v, "struct AppNode").required("app_id", out.app_id).error();
}
json::FieldResult convert(const nlohmann::json& v, AppData& out, std::string_view) {
  // Optional, so a lookup that finds no app still decodes and leaves app empty; an app that is
  // there must carry its app_id.
  return json::Fields(v, "struct AppData").optional("app", out.app).error();
}
json::FieldResult convert(const nlohmann::json& v, UpdateAppData& out, std::string_view) {
  return json::Fields(v, "struct UpdateAppData").required("updateOneApp", out.updateOneApp).error();
}
json::FieldResult convert(const nlohmann::json& v, CreateAppData& out, std::string_view) {
  return json::Fields(v, "struct CreateAppData").required("createOneApp", out.createOneApp).error();
}

std::string graphql_request_body(std::string_view document,
                                 const nlohmann::ordered_json& variables) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["query"] = std::string(document);
  // Null variables go out as an empty object, so kMeDocument with null gives {"query":"query { me
  // { username } }","variables":{}}.
  body["variables"] = variables.is_null() ? nlohmann::ordered_json::object() : variables;
  return json::dump_ordered(body);
}

namespace detail {

// Shared by post_graphql and execute_graphql, so a bad envelope and bad data read alike. The
// address is redacted before it enters the error.
FxClientError undecodable(const FxClient& client, const std::string& what) {
  http_client::HttpError e;
  e.kind = http_client::HttpFailure::Body;
  e.head_received = true;
  e.url = redact_url(client.graphql_url);
  e.detail = "error decoding response body: " + what;
  return FxClientError::http(std::move(e));
}

std::expected<Envelope, FxClientError> post_graphql(const FxClient& client,
                                                    std::string_view document,
                                                    const nlohmann::ordered_json& variables) {
  const std::string body = graphql_request_body(document, variables);
  http_client::HttpRequest request;
  request.method = "POST";
  request.url = client.graphql_url;
  request.headers = {{"Authorization", "Bearer " + client.token.expose()},
                     {"Content-Type", "application/json"}};
  request.body = body;
  auto reply = client.http_client.fetch(request, client.stop);
  if (!reply) return std::unexpected(FxClientError::http(std::move(reply.error())));

  // The status is not looked at: the platform answers failures with an errors body too. An error
  // page in its place (a proxy's, a front server's) is told by its status and title.
  auto doc = json::parse_strict(reply->body);
  if (!doc) {
    return std::unexpected(undecodable(
        client, http_client::error_answer_text(reply->head, reply->body, doc.error().display())));
  }
  if (!doc->is_object()) {
    return std::unexpected(undecodable(
        client,
        fmt::format("expected struct GqlResponse as an object, found {}", json::kind_name(*doc))));
  }
  Envelope out;
  std::optional<std::vector<GqlError>> errors;
  json::Fields fields(*doc, "struct GqlResponse");
  fields.optional("errors", errors);
  // Kept as raw JSON because the record type is known only to execute_graphql. Null counts as
  // missing here, which envelope_failure later turns into an error.
  if (auto it = doc->find("data"); it != doc->end() && !it->is_null()) out.data = *it;
  if (fields.error()) return std::unexpected(undecodable(client, fields.error()->message));
  // An empty list still sets out.errors, so "errors": [] fails the exchange although there is no
  // message to show.
  if (errors) {
    std::vector<std::string> messages;
    messages.reserve(errors->size());
    for (GqlError& e : *errors) messages.push_back(std::move(e.message));
    out.errors = std::move(messages);
  }
  return out;
}

// Errors are tested before data, so they win when both are present. Messages "a" and "b" give "a;
// b"; an empty list gives an empty text.
std::expected<void, FxClientError> envelope_failure(const Envelope& envelope) {
  if (envelope.errors) {
    std::string joined;
    for (size_t i = 0; i < envelope.errors->size(); ++i) {
      if (i > 0) joined += "; ";
      joined += (*envelope.errors)[i];
    }
    return std::unexpected(FxClientError::graphql(std::move(joined)));
  }
  if (!envelope.data) return std::unexpected(FxClientError::graphql("no data in response"));
  return {};
}

}  // namespace detail
}  // namespace kestrin::fx_client
