// The first publication of an artifact to the self-hosted platform (publish_to_fx): the host from
// the settings, the client from the stored token, a new app under a slug made from the app's name
// and the artifact id (an app already holding that slug is an error, never reused), its title,
// the package, the git upload, the referenced credentials put into the app's environment, and the
// app's address. The flow writes no database row; the package folder is removed before it
// returns once the upload has run, whatever its outcome. Log lines use
// kestrin::deploy::artifact_deploy.
//
// Thread-safety: every call works on its own client; publishes of different artifacts run side by
// side.
#pragma once

#include <expected>
#include <set>
#include <string>
#include <string_view>

#include "credentials/credentials.hpp"
#include "db/pool.hpp"
#include "deploy/deploy_error.hpp"
#include "deploy/flarn_enterprise.hpp"
#include "deploy/package.hpp"
#include "deploy/package_builder.hpp"

namespace kestrin::deploy {

// `package` with the platform's address at `host` among the origins that embed the app.
PackageServices for_fx_host(PackageServices package, std::string_view host);

// Sets the project's referenced credentials as the app's one environment variable (the project's
// account key, and the blob of the referenced credentials); logs what it did and never fails its
// caller.
void inject_fx_credentials(const fx_client::FxClient& client,
                           const credentials::CredentialStore& store, std::string_view project_id,
                           std::string_view slug, const std::set<std::string>& referenced);

// `settings_db` is the global database, whose settings name the platform's host.
std::expected<PublishOutcome, DeployError> publish_to_fx(
    const db::DbPool& settings_db, const FxServices& fx, const PackageServices& package,
    std::string_view project_id, std::string_view artifact_id, std::string_view app_name,
    const PackageSource& source);

}  // namespace kestrin::deploy
