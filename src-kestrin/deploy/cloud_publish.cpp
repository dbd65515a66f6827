/*
 * Builds the hosted service's client from the stored sign-in token and publishes a project's
 * referenced credentials as one secret. The client comes first, since the sync takes it as an
 * argument. The sync then filters the stored blob, finds or creates the secret and assigns it,
 * each step relying on the one before. Client failures go back to the caller as a status and
 * message, while sync failures end in the log.
 */
#include "deploy/cloud_publish.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "common/logging.hpp"
#include "common/task.hpp"
#include "common/text.hpp"
#include "credentials/scope.hpp"
#include "json/json.hpp"

namespace kestrin::deploy {

namespace {
// Shared by both 401 replies, so the caller cannot tell a failed read from a missing token; only
// the log can.
constexpr std::string_view kNoToken = "No Vexora Cloud access token available";
}  // namespace

// The outcome has three layers, checked from the outside in: whether the task finished, whether
// the read succeeded, and whether it yielded a token. Dereferencing an inner layer is valid only
// after the outer check has passed.
std::expected<VexoraCloudClient, CloudClientRefusal> cloud_client_from_keyring(
    const std::string& base_url, const AccessTokenRead& read_token, CloudClientSettings settings) {
  // The lambda borrows read_token by reference, which holds because await() keeps this call
  // waiting for the task.
  auto read = spawn("Access token", [&](std::stop_token) { return read_token(); }).await();
  if (!read) {
    log::error(kArtifactDeploymentsTarget, "[Artifact Deploy] Access token task panicked: {}",
               read.error().message);
    return std::unexpected(CloudClientRefusal{500, "Failed to read Vexora Cloud access token"});
  }
  if (!*read) {
    // Signed out is the normal state of a user who never signed in: no fault to report.
    if (read->error().nothing_stored) {
      log::debug(kArtifactDeploymentsTarget, "[Artifact Deploy] No Vexora Cloud access token: {}",
                 read->error().display());
    } else {
      log::error(kArtifactDeploymentsTarget,
                 "[Artifact Deploy] Failed to read Vexora Cloud access token: {}",
                 read->error().display());
    }
    return std::unexpected(CloudClientRefusal{401, std::string(kNoToken)});
  }
  // A successful read without a token gets the same 401, with no log line.
  if (!(*read)->token) return std::unexpected(CloudClientRefusal{401, std::string(kNoToken)});
  return VexoraCloudClient(base_url, *(*read)->token, settings);
}

// For example, stored text {"C":"3","B":"2","A":"1"} with A and B referenced gives
// {"A":"1","B":"2"}. Referenced names that are not stored are passed over without a report.
std::optional<std::string> collect_referenced_credentials(
    const std::map<std::string, std::string>& credentials, std::string_view account_key,
    const std::set<std::string>& referenced) {
  if (credentials.empty()) return std::nullopt;
  auto stored = credentials.find(std::string(account_key));
  if (stored == credentials.end()) return std::nullopt;
  json::ReadOptions options;
  // Accepts repeated names, which would otherwise be left to the strict parser's own rule.
  options.allow_duplicate_key = [](std::string_view, std::string_view) { return true; };
  auto doc = json::parse_strict(stored->second, options);
  if (!doc || !doc->is_object()) return std::nullopt;
  // nlohmann::json keeps its members in ascending byte order.
  nlohmann::json kept = nlohmann::json::object();
  for (const auto& [name, value] : doc->items()) {
    if (referenced.contains(name)) kept[name] = value;
  }
  // No match yields none rather than "{}", so the sync stops before it touches the hosted secret.
  if (kept.empty()) return std::nullopt;
  return json::dump_sorted(kept);
}

// Both early returns come before the first call to the service, so a project with nothing to send
// leaves an existing hosted secret unchanged.
void sync_cloud_credentials(const VexoraCloudClient& client,
                            const credentials::CredentialStore& store, std::string_view project_id,
                            std::string_view app_id, const std::set<std::string>& referenced,
                            std::stop_token st) {
  const std::string account = credentials::project_credential_scope(project_id);
  const auto stored = store.load_credentials(credentials::kProjectService, account);
  if (stored.empty()) {
    log::info(kArtifactDeployTarget, "[Artifact Deploy] No credentials to sync for project {}",
              project_id);
    return;
  }
  const auto blob = collect_referenced_credentials(stored, account, referenced);
  if (!blob) {
    log::info(kArtifactDeployTarget,
              "[Artifact Deploy] No referenced credentials in blob for project {} \u2014 skipping",
              project_id);
    return;
  }
  const std::string description = fmt::format("Project credentials for {}", project_id);
  // The blob {"A":"1"} becomes eyJBIjoiMSJ9. The encoded value can be read back by anyone, so it
  // must stay out of logs just like the blob.
  const std::string value_data = base64_encode(*blob);
  constexpr std::string_view kValueType = "json-object";

  // Stays empty both when no key matches and when the listing fails; either way the code below
  // takes the create path.
  std::optional<std::string> existing;
  if (auto listed = cloud_list_secrets(client, st)) {
    for (const auto& secret : listed->items) {
      if (secret.key == account) {
        existing = secret.id;
        break;
      }
    }
  } else {
    log::error(kArtifactDeployTarget, "[Artifact Deploy] Failed to list Cloud secrets: {}",
               listed.error().display());
  }

  // Set by whichever branch succeeds; a failed branch returns, so the assignment never runs with
  // an empty default left from here.
  std::string secret_id;
  if (existing) {
    auto updated = cloud_update_secret(client, *existing,
                                       {description, std::string(kValueType), value_data}, st);
    if (!updated) {
      log::error(kArtifactDeployTarget, "[Artifact Deploy] Failed to update secret {}: {}", account,
                 updated.error().display());
      return;
    }
    log::info(kArtifactDeployTarget, "[Artifact Deploy] Updated Cloud secret {}", account);
    secret_id = *existing;
  } else {
    auto created = cloud_create_secret(
        client, {account, description, std::string(kValueType), value_data}, st);
    if (!created) {
      log::error(kArtifactDeployTarget, "[Artifact Deploy] Failed to create secret {}: {}", account,
                 created.error().display());
      return;
    }
    log::info(kArtifactDeployTarget, "[Artifact Deploy] Created Cloud secret {}", account);
    secret_id = created->id;
  }

  // Runs after an update as well as after a creation, so an existing secret is also assigned to
  // the app given in this call.
  if (auto assigned = cloud_assign_secret(client, app_id, secret_id, st); !assigned) {
    log::error(kArtifactDeployTarget, "[Artifact Deploy] Failed to assign secret {} to app {}: {}",
               account, app_id, assigned.error().display());
    return;
  }
  log::info(kArtifactDeployTarget, "[Artifact Deploy] Assigned secret {} to app {}", account,
            app_id);
}

}  // namespace kestrin::deploy
