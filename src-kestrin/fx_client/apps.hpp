// The platform's apps, addressed by slug: the lookup, the creation and the update of an app's
// title and environment variables, each one or two GraphQL documents through execute_graphql.
// Their failures are execute_graphql's, plus AppNotFound when an update finds no app with the
// slug (no update is sent then). Successes are logged under kestrin::fx_client; failures are
// left to the callers. Variable values are never logged.
//
// Thread-safety: as execute_graphql.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fx_client/client.hpp"
#include "fx_client/error.hpp"

namespace kestrin::fx_client {

inline constexpr std::string_view kAppLookupDocument =
    "query($slug: String!) { app(slug: $slug) { app_id } }";
inline constexpr std::string_view kCreateAppDocument =
    "\n    mutation($app: AppInput!) {\n        createOneApp(input: { app: $app }) {\n"
    "            app_id\n        }\n    }\n";
inline constexpr std::string_view kUpdateAppDocument =
    "\n    mutation updateApp($input: AppUpdate!) {\n        updateOneApp(input: $input) {\n"
    "            app_id\n        }\n    }\n";

struct FxEnvVar {
  std::string key;
  std::string value;
};

// The id of the app with `slug`, or none when the platform has none.
std::expected<std::optional<std::string>, FxClientError> fx_find_app(const FxClient& client,
                                                                     std::string_view slug);

// Creates an app with `slug` and `title`; its id.
std::expected<std::string, FxClientError> fx_create_app(const FxClient& client,
                                                        std::string_view slug,
                                                        std::string_view title);

// Sets the title and/or the environment variables (in the caller's order) of the app with
// `slug`; with neither, the update is still sent with an empty app object.
std::expected<void, FxClientError> fx_update_app_env(
    const FxClient& client, std::string_view slug, const std::optional<std::string>& title,
    const std::optional<std::vector<FxEnvVar>>& env_vars);

}  // namespace kestrin::fx_client
