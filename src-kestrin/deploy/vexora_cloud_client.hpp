// The client of the hosted deployment service's REST API: apps created from a package ZIP,
// packages published to an app, apps read and listed, and the secrets that carry a project's
// credentials to its apps. Every request carries the user's bearer token and the user agent
// "VexoraStudio"; its address is the client's base address followed directly by the path, and an
// id placed in a path is percent-encoded as one segment, so that it can add neither a segment
// nor a query.
//
// Replies: 204 to an upload gives a record whose members are all absent; another 2xx is read
// whole and decoded (one JSON value; members the record does not name are skipped; a missing or
// null optional member is absent; a named member given twice, a missing required one or one of
// the wrong type fails as External). Any other status is logged once at error level under
// kestrin::deploy::vexora_cloud_client as "Vexora Cloud {method} {path} failed: {status text}
// {body}" and classified: 401 Unauthorized, 404 NotFound(label), 403 Forbidden, other 4xx
// Client(status, body), the rest External(body). The logged body is cut to 2 KiB, and the reply
// body of a secrets request is never logged nor carried in the error (it may echo a secret's
// value): the redaction marker stands in its place. Nothing is retried or cached.
//
// The apps' public addresses: "https://{app_url}.{apps domain}", kept for 30 seconds per app in
// a DeploymentUrlCache (one per backend, in its runtime).
//
// Thread-safety: a client is immutable and may serve several operations at once, each on its
// caller's thread, ending early when the caller's stop token stops. The cache is safe from any
// thread; its lock is held for one look-up or one store only.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/redact.hpp"
#include "deploy/deploy_error.hpp"
#include "http_client/http_client.hpp"
#include "http_client/multipart.hpp"
#include "uv_commands/command.hpp"

namespace kestrin::deploy {

inline constexpr std::string_view kCloudClientTarget = "kestrin::deploy::vexora_cloud_client";

struct CloudClientSettings {
  std::chrono::milliseconds connect_timeout{10'000};
  // Every request but the two uploads.
  std::chrono::milliseconds request_timeout{30'000};
  std::chrono::milliseconds create_timeout{60'000};
  std::chrono::milliseconds publish_timeout{300'000};
  // A reply longer than this is not read further: a 2xx one fails as unreadable, a failure keeps
  // the start of its text.
  size_t max_reply_bytes = 16 * 1024 * 1024;
  // Of a reply body in the failure log line.
  size_t max_logged_body_bytes = 2048;
};

class VexoraCloudClient {
 public:
  // `base_url`: the hosted service's origin (HOSTED_SERVICE_BASE_URL); trailing slashes are
  // dropped.
  VexoraCloudClient(std::string base_url, Secret token, CloudClientSettings settings = {});

  const std::string& base_url() const { return base_url_; }
  const Secret& token() const { return token_; }
  const CloudClientSettings& settings() const { return settings_; }
  const http_client::HttpClient& http() const { return http_; }

 private:
  std::string base_url_;
  Secret token_;
  CloudClientSettings settings_;
  http_client::HttpClient http_;
};

// Request records, written as compact JSON with members in this order (an absent text as null).
struct CloudAppMetadata {
  std::string name = {};
  // The shipped runtime's version: the one the project's environment and its lock were made with.
  std::string python_version = std::string(uv_commands::kPythonVersion);
  std::optional<std::string> description = "App deployed from Vexora Studio";
  // "private" or "public": a text, not a boolean.
  std::string is_view_private = "public";
  std::optional<std::string> team_id = {};
};

struct CreateSecretRequest {
  std::string key;
  std::optional<std::string> description;
  std::string value_type;
  std::string value_data;
};

struct UpdateSecretRequest {
  std::optional<std::string> description;
  std::optional<std::string> value_type;
  std::optional<std::string> value_data;
};

// Reply records.
struct AppResponse {
  std::optional<std::string> id;
  std::optional<std::string> app_url;  // the app's host label, not an address
  bool operator==(const AppResponse&) const = default;
};

struct AppStatusResponse {
  std::optional<std::string> id;
  std::optional<std::string> status;
  std::optional<std::string> app_url;
  std::optional<bool> is_view_private;
  bool operator==(const AppStatusResponse&) const = default;
};

struct SecretResponse {
  std::string id;
  std::string key;
  bool operator==(const SecretResponse&) const = default;
};

struct SecretListResponse {
  std::vector<SecretResponse> items;
  bool operator==(const SecretListResponse&) const = default;
};

template <class T>
using CloudResult = std::expected<T, CloudClientError>;

// Authorization "Bearer {token}" and User-Agent "VexoraStudio"; Unauthorized when the token holds
// a control character other than tab (a line break above all), so that nothing is sent.
CloudResult<http_client::HttpHeaders> cloud_request_headers(const VexoraCloudClient& client);

// What a status outside 200..299 means, in this order: 401, 404 (with the label), 403, other 4xx
// (with the body), the rest (with the body).
CloudClientError cloud_status_error(uint16_t status, std::string_view resource,
                                    std::string_view body);

// `id` as one path segment: everything but the unreserved characters percent-encoded.
std::string path_segment(std::string_view id);

// One multipart upload under this request's own time-out; the reply decoded as AppResponse.
CloudResult<AppResponse> cloud_send(const VexoraCloudClient& client, std::string_view method,
                                    std::string_view path, std::string_view resource,
                                    const http_client::MultipartForm& form,
                                    std::chrono::milliseconds timeout, std::stop_token st = {});

// How a JSON exchange treats a success reply.
enum class ReplyBody { Read, Discard };

// One JSON exchange (`body` written compact with Content-Type "application/json", none for GET).
// On a 2xx status: the whole body (Read) or nothing, the body left unread (Discard).
CloudResult<std::string> cloud_send_json(const VexoraCloudClient& client, std::string_view method,
                                         std::string_view path, std::string_view resource,
                                         const std::optional<std::string>& json_body,
                                         ReplyBody reply, std::stop_token st = {});

// The reply decoders, by the rules above; the error is the decoder's reason.
std::expected<AppResponse, std::string> parse_app_response(std::string_view body);
std::expected<AppStatusResponse, std::string> parse_app_status_response(std::string_view body);
std::expected<std::vector<AppStatusResponse>, std::string> parse_app_list_response(
    std::string_view body);
std::expected<SecretResponse, std::string> parse_secret_response(std::string_view body);
std::expected<SecretListResponse, std::string> parse_secret_list_response(std::string_view body);

// The compact JSON of the request records.
std::string cloud_app_metadata_json(const CloudAppMetadata& metadata);
std::string create_secret_request_json(const CreateSecretRequest& request);
std::string update_secret_request_json(const UpdateSecretRequest& request);

// POST /api/app: parts "file" (the ZIP as "project.zip", application/zip) and "json" (the
// metadata); 60 s. A 204 gives both members absent, which the caller takes as a failure.
CloudResult<AppResponse> cloud_create_app(const VexoraCloudClient& client, std::string zip_bytes,
                                          const CloudAppMetadata& metadata,
                                          std::stop_token st = {});
// POST /api/app/{id}/publish: part "file" (the ZIP as "updated.zip"); 300 s.
CloudResult<AppResponse> cloud_publish_app(const VexoraCloudClient& client, std::string_view app_id,
                                           std::string zip_bytes, std::stop_token st = {});
// GET /api/app/{id}, label "app".
CloudResult<AppStatusResponse> cloud_get_app(const VexoraCloudClient& client,
                                             std::string_view app_id, std::stop_token st = {});
// GET /api/apps, label "apps": the bare array, in the service's order.
CloudResult<std::vector<AppStatusResponse>> cloud_list_apps(const VexoraCloudClient& client,
                                                            std::stop_token st = {});
// Whether some listed app's id equals `app_id` exactly.
bool app_is_listed(const std::vector<AppStatusResponse>& apps, std::string_view app_id);

// GET /api/secrets, label "secrets".
CloudResult<SecretListResponse> cloud_list_secrets(const VexoraCloudClient& client,
                                                   std::stop_token st = {});
// POST /api/secrets, label "secret".
CloudResult<SecretResponse> cloud_create_secret(const VexoraCloudClient& client,
                                                const CreateSecretRequest& request,
                                                std::stop_token st = {});
// PUT /api/secret/{id}, label "secret"; the reply is discarded.
CloudResult<void> cloud_update_secret(const VexoraCloudClient& client, std::string_view secret_id,
                                      const UpdateSecretRequest& request, std::stop_token st = {});
// POST /api/app/{id}/secrets {"secret_id"}, label "app secret"; the reply is discarded. A Client
// error whose body holds "already assigned" (in any case) counts as success.
CloudResult<void> cloud_assign_secret(const VexoraCloudClient& client, std::string_view app_id,
                                      std::string_view secret_id, std::stop_token st = {});

// The program's deployment environment, and the apps domain that an environment name gives:
// "pr-…" names their own development domain, "STAGING" the staging one, every other name the
// production one (letter case ignored).
inline constexpr std::string_view kDeploymentEnvironment = "PRODUCTION";
inline constexpr std::string_view kProductionAppsDomain = "vexora.app";
inline constexpr std::string_view kStagingAppsDomain = "staging.vexora.app";
inline constexpr std::string_view kDevelopmentAppsDomain = "dev.vexora.app";
std::string apps_domain_for(std::string_view environment);
std::string cloud_apps_domain();
// "https://{app_url}.{domain}", or none without a host label.
std::optional<std::string> public_app_address(const std::optional<std::string>& app_url);

// The last known public address and view mode of each hosted app.
struct CachedDeploymentUrl {
  std::optional<std::string> app_url;
  std::optional<bool> is_view_private;
  bool operator==(const CachedDeploymentUrl&) const = default;
};

class DeploymentUrlCache {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kFreshFor{30};

  // Stores or replaces the app's entry, stamped `now`.
  void remember(std::string_view app_id, std::optional<std::string> app_url,
                std::optional<bool> is_view_private, Clock::time_point now = Clock::now());
  // The entry when it was stored less than 30 seconds before `now` (a `now` before the stamp
  // counts as no time passed); none otherwise.
  std::optional<CachedDeploymentUrl> lookup(std::string_view app_id,
                                            Clock::time_point now = Clock::now()) const;

 private:
  struct Entry {
    CachedDeploymentUrl value;
    Clock::time_point stored_at;
  };
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;  // guarded by mu_
};

void remember_deployment_url(DeploymentUrlCache& cache, std::string_view app_id,
                             std::optional<std::string> app_url,
                             std::optional<bool> is_view_private);
std::optional<CachedDeploymentUrl> cached_deployment_url(const DeploymentUrlCache& cache,
                                                         std::string_view app_id);

}  // namespace kestrin::deploy
