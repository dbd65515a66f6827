/*
 * Turns calls addressed by slug into GraphQL documents run through execute_graphql, which parses
 * each answer into the type named in the call. Lookup and creation take one request; the update
 * takes two, because the platform's update input wants an app id and the slug has to be resolved
 * first. Errors pass through unchanged, and a success is logged once the last answer is in.
 */
#include "fx_client/apps.hpp"

#include "common/logging.hpp"
#include "fx_client/graphql.hpp"

namespace kestrin::fx_client {
namespace {

constexpr std::string_view kAppsTarget = "kestrin::fx_client";

nlohmann::ordered_json slug_variables(std::string_view slug) {
  nlohmann::ordered_json v = nlohmann::ordered_json::object();
  v["slug"] = std::string(slug);
  return v;
}

}  // namespace

std::expected<std::optional<std::string>, FxClientError> fx_find_app(const FxClient& client,
                                                                     std::string_view slug) {
  auto data = execute_graphql<AppData>(client, kAppLookupDocument, slug_variables(slug));
  if (!data) return std::unexpected(std::move(data.error()));
  // A missing app is a successful answer holding an empty optional, so callers must test two
  // levels: the expected for a failed request, then the optional for existence.
  if (!data->app) return std::optional<std::string>();
  return std::optional<std::string>(std::move(data->app->app_id));
}

std::expected<std::string, FxClientError> fx_create_app(const FxClient& client,
                                                        std::string_view slug,
                                                        std::string_view title) {
  nlohmann::ordered_json app = nlohmann::ordered_json::object();
  app["slug"] = std::string(slug);
  app["title"] = std::string(title);
  nlohmann::ordered_json variables = nlohmann::ordered_json::object();
  variables["app"] = std::move(app);
  auto data = execute_graphql<CreateAppData>(client, kCreateAppDocument, variables);
  if (!data) return std::unexpected(std::move(data.error()));
  log::info(kAppsTarget, "[fx_client] created app slug={}", slug);
  return std::move(data->createOneApp.app_id);
}

std::expected<void, FxClientError> fx_update_app_env(
    const FxClient& client, std::string_view slug, const std::optional<std::string>& title,
    const std::optional<std::vector<FxEnvVar>>& env_vars) {
  // The lookup is run directly rather than through fx_find_app, and a missing app becomes an error
  // here, before anything is changed.
  auto found = execute_graphql<AppData>(client, kAppLookupDocument, slug_variables(slug));
  if (!found) return std::unexpected(std::move(found.error()));
  if (!found->app) return std::unexpected(FxClientError::app_not_found(std::string(slug)));
  const std::string app_id = found->app->app_id;

  nlohmann::ordered_json app = nlohmann::ordered_json::object();
  // A field the caller left unset is omitted from the object instead of being sent as null. An
  // engaged but empty env_vars still counts as given: it sends "environment_variables": [],
  // whereas nullopt sends no such key.
  if (title) app["title"] = *title;
  if (env_vars) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const FxEnvVar& var : *env_vars) {
      nlohmann::ordered_json entry = nlohmann::ordered_json::object();
      entry["key"] = var.key;
      entry["value"] = var.value;
      list.push_back(std::move(entry));
    }
    app["environment_variables"] = std::move(list);
  }
  nlohmann::ordered_json input = nlohmann::ordered_json::object();
  input["id"] = app_id;
  input["app"] = std::move(app);
  nlohmann::ordered_json variables = nlohmann::ordered_json::object();
  variables["input"] = std::move(input);
  // The id the update answers with is not compared: the lookup named the app.
  auto updated = execute_graphql<UpdateAppData>(client, kUpdateAppDocument, variables);
  if (!updated) return std::unexpected(std::move(updated.error()));
  log::info(kAppsTarget, "[fx_client] updated app slug={} app_id={}", slug, app_id);
  return {};
}

}  // namespace kestrin::fx_client
