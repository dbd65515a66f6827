/*
 * Publishes an artifact as a new app on the self-hosted platform, one step after another, stopping
 * at the first failure. Host and client come first, then the slug check, the app and its title,
 * and only then is the package built and uploaded. The credentials go in last, and a failure there
 * is logged without failing the publication. From the build on, this flow owns the package folder
 * and removes it on either return.
 */
#include "deploy/publish_fx.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "common/logging.hpp"
#include "common/redact.hpp"
#include "credentials/scope.hpp"
#include "deploy/cloud_publish.hpp"
#include "deploy/deployment_utils.hpp"
#include "fx_client/apps.hpp"
#include "fx_client/deploy.hpp"

namespace kestrin::deploy {
namespace {

constexpr std::string_view kPublishFxTarget = "kestrin::deploy::artifact_deploy";

void replace_every(std::string& text, std::string_view from, std::string_view to) {
  // An empty pattern is found at every position, so replacing it would never end.
  if (from.empty()) return;
  // The search resumes behind the inserted text, so a replacement that contains the pattern is not
  // replaced again: with "X" to "XX", "aXb" becomes "aXXb" and the next search starts at "b".
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// The platform's error text without the credential value it was sent: a refusal may quote the
// variables of the request back, as they were written in its JSON or as plain text.
std::string without_value(std::string text, const std::string& value) {
  const std::string quoted = nlohmann::json(value).dump();
  // The dump is the value in JSON escapes between two quotes, and substr drops the quotes: a"b
  // dumps to six characters, of which the middle four, a\"b, are looked for.
  replace_every(text, std::string_view(quoted).substr(1, quoted.size() - 2), kRedacted);
  replace_every(text, value, kRedacted);
  return text;
}

}  // namespace

PackageServices for_fx_host(PackageServices package, std::string_view host) {
  // The platform serves the app below its own address, whose pages embed it.
  package.embedding_origins.push_back(fmt::format("https://{}", host));
  return package;
}

void inject_fx_credentials(const fx_client::FxClient& client,
                           const credentials::CredentialStore& store, std::string_view project_id,
                           std::string_view slug, const std::set<std::string>& referenced) {
  const std::string account = credentials::project_credential_scope(project_id);
  const auto stored = store.load_credentials(credentials::kProjectService, account);
  if (stored.empty()) {
    log::info(kPublishFxTarget, "[Artifact Deploy] No credentials to inject for project {}",
              project_id);
    return;
  }
  // The account may hold more than the code uses; an empty result means none of the stored
  // credentials is referenced, and the app's environment is left alone.
  auto blob = collect_referenced_credentials(stored, account, referenced);
  if (!blob) {
    log::info(kPublishFxTarget,
              "[Artifact Deploy] No referenced credentials to inject for project {}", project_id);
    return;
  }
  // The whole blob travels as one variable under the account key, not as one variable for each
  // credential.
  const std::vector<fx_client::FxEnvVar> vars = {{account, *blob}};
  if (auto r = fx_client::fx_update_app_env(client, slug, std::nullopt, vars); !r) {
    log::error(kPublishFxTarget,
               "[Artifact Deploy] Failed to inject credentials into FX app {}: {}", slug,
               without_value(r.error().display(), *blob));
    return;
  }
  log::info(kPublishFxTarget, "[Artifact Deploy] Injected {} credential(s) into FX app {}",
            vars.size(), slug);
}

std::expected<PublishOutcome, DeployError> publish_to_fx(
    const db::DbPool& settings_db, const FxServices& fx, const PackageServices& package,
    std::string_view project_id, std::string_view artifact_id, std::string_view app_name,
    const PackageSource& source) {
  std::string host;
  FxServices services = fx;
  {
    // Held for the settings read only, never across a network exchange.
    auto conn = settings_db.get();
    if (!conn) {
      return std::unexpected(DeployError::package(
          fmt::format("Failed to get DB connection: {}", conn.error().message)));
    }
    auto resolved = resolve_fx_host(conn->get());
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    host = std::move(*resolved);
    services = with_configured_platform_address(std::move(services), conn->get(), host);
  }
  auto client = fx_client_from_keyring(services, host);
  if (!client) return std::unexpected(DeployError::package(std::move(client.error())));

  const std::string slug = make_fx_app_slug(app_name, artifact_id);
  auto found = fx_client::fx_find_app(*client, slug);
  if (!found) return std::unexpected(DeployError::fx(std::move(found.error())));
  if (*found) {
    return std::unexpected(DeployError::package(
        fmt::format("A Flarn Enterprise app with slug '{}' already exists", slug)));
  }
  // The platform's own id is not kept: the app is addressed by its slug from here on.
  if (auto created = fx_client::fx_create_app(*client, slug, app_name); !created) {
    return std::unexpected(DeployError::fx(std::move(created.error())));
  }
  if (auto titled =
          fx_client::fx_update_app_env(*client, slug, std::string(app_name), std::nullopt);
      !titled) {
    return std::unexpected(DeployError::fx(std::move(titled.error())));
  }

  // No folder exists before this call, so the returns above have nothing to remove; each return
  // below must clean up.
  auto built =
      build_deployment_package(for_fx_host(package, host), std::string(project_id), source, true);
  if (!built) return std::unexpected(std::move(built.error()));
  auto commit = fx_client::fx_check_token(*client, built->dir, slug);
  if (!commit) {
    cleanup_deployment_package(built->dir);
    return std::unexpected(DeployError::fx(std::move(commit.error())));
  }
  log::info(kPublishFxTarget, "[Artifact Deploy] FX deployment successful. Commit: {}", *commit);
  // Runs only after the upload succeeded, and is skipped when the code names no credential or no
  // store was given.
  if (!built->referenced_credentials.empty() && fx.credentials) {
    inject_fx_credentials(*client, *fx.credentials, project_id, slug,
                          built->referenced_credentials);
  }
  log::info(kPublishFxTarget, "[Artifact Deploy] Published '{}' to Flarn Enterprise (slug={})",
            app_name, slug);
  PublishOutcome outcome{slug, kPlatformFlarnEnterprise, fmt::format("https://{}/{}", host, slug),
                         host, slug};
  cleanup_deployment_package(built->dir);
  return outcome;
}

}  // namespace kestrin::deploy
