// What every flow towards the self-hosted platform shares: the platform's host from the settings
// row (resolve_fx_host), the base form of an app's slug (slugify_fx_app_name) and the client made
// from the stored sign-in token (fx_client_from_keyring). FxServices gathers what those flows
// reach beyond their arguments; the deployment routes fill it from the backend's runtime, tests
// with their own parts.
//
// Thread-safety: pure functions, except that fx_client_from_keyring reads the token store.
#pragma once

#include <expected>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "auth/token_store.hpp"
#include "credentials/credentials.hpp"
#include "db/sqlite.hpp"
#include "deploy/deploy_error.hpp"
#include "fx_client/client.hpp"
#include "platform/process.hpp"

namespace kestrin::deploy {

struct FxServices {
  std::shared_ptr<const auth::TokenStore> tokens;
  std::shared_ptr<const credentials::CredentialStore> credentials;
  // The git commands of an upload are started through it.
  std::shared_ptr<platform::ChildRegistry> children;
  fx_client::FxPlatformSettings platform;
  // The backend's stop: outbound requests and git commands end when it is requested.
  std::stop_token stop;
};

// The settings row's fx_client_url without its leading schemes and trailing "/"; Package "Flarn
// Enterprise host (fx_client_url) is not configured" / "... is invalid", or Database.
std::expected<std::string, DeployError> resolve_fx_host(db::Connection& conn);

// A platform on the user's own machine: when the settings row's fx_client_url is plain http to a
// loopback address (127.0.0.0/8, "localhost", "[::1]") whose host is `host`, the services with
// that address as the platform's base (both endpoints below it), unless the install names a base
// of its own. Otherwise the services as they are; a settings read that fails changes nothing.
FxServices with_configured_platform_address(FxServices services, db::Connection& conn,
                                            std::string_view host);

// Lower-case ASCII letters, digits and "-", never empty, never starting with "-" or a digit, at
// most 50 characters.
std::string slugify_fx_app_name(std::string_view name);

// slugify_fx_app_name of the name, cut to 41 characters without trailing "-", then "-" and the
// first 8 ASCII letters and digits of the artifact id, lower-cased; the bare base when the id
// has none.
std::string make_fx_app_slug(std::string_view app_name, std::string_view artifact_id);

// The client for `host` with the stored sign-in access token; the user-facing failure text
// ("Access token task panicked: {}", "Failed to read access token from keyring: {}", "No access
// token available", or why the token or the platform address cannot be used).
std::expected<fx_client::FxClient, std::string> fx_client_from_keyring(const FxServices& services,
                                                                       std::string_view host);

}  // namespace kestrin::deploy
