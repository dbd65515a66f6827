// What a deployment to the hosted service needs besides the package and the upload: the client
// for the signed-in user, built from the sign-in token the credential store holds (or the error
// reply the route answers with), the credential blob of a project, and the sync that hands the
// blob to the deployed app as one hosted secret.
//
// The credential blob: the compact JSON object of those stored credentials of the project whose
// names the package's code references, names in ascending byte order, values with their JSON
// type. The hosted secret's key is the project's credential account key, its description
// "Project credentials for {project id}", its value type "json-object" and its value the blob in
// standard padded Base64.
//
// The sync never fails its caller: it lists the secrets, updates the first whose key is the
// account key (or creates it when there is none or the list failed), then assigns it to the app;
// every problem is logged under kestrin::deploy::artifact_deploy and ends it. A secret's value
// reaches no log line.
//
// Thread-safety: plain functions; each runs on its caller's thread (the token read on a task of
// its own) and shares nothing with other calls.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>

#include "auth/token_store.hpp"
#include "credentials/credentials.hpp"
#include "deploy/vexora_cloud_client.hpp"

namespace kestrin::deploy {

inline constexpr std::string_view kArtifactDeployTarget = "kestrin::deploy::artifact_deploy";
inline constexpr std::string_view kArtifactDeploymentsTarget =
    "kestrin::handlers::artifact_deployments";

// The sign-in token's read (blocking: it may read the operating system's credential store).
using AccessTokenRead = std::function<auth::TokenResult()>;

// The reply a route answers with when there is no usable client: the status and the message of
// its {"error": message} body.
struct CloudClientRefusal {
  uint16_t status = 401;
  std::string message;
  bool operator==(const CloudClientRefusal&) const = default;
};

// Reads the token on a task of its own and builds the client on `base_url`:
//   the task failed         500 "Failed to read Vexora Cloud access token" (logged)
//   the read failed         401 "No Vexora Cloud access token available" (logged)
//   no token stored         401 "No Vexora Cloud access token available"
std::expected<VexoraCloudClient, CloudClientRefusal> cloud_client_from_keyring(
    const std::string& base_url, const AccessTokenRead& read_token,
    CloudClientSettings settings = {});

// The blob of the credentials stored under `account_key` (the text `load_credentials` gives for
// it) cut down to the referenced names; none when nothing is stored, the text is not a JSON
// object, or no referenced name is in it. A name given twice in the text keeps its later value.
std::optional<std::string> collect_referenced_credentials(
    const std::map<std::string, std::string>& credentials, std::string_view account_key,
    const std::set<std::string>& referenced);

// Stores the project's blob as its hosted secret and assigns that secret to the app.
void sync_cloud_credentials(const VexoraCloudClient& client,
                            const credentials::CredentialStore& store, std::string_view project_id,
                            std::string_view app_id, const std::set<std::string>& referenced,
                            std::stop_token st = {});

}  // namespace kestrin::deploy
