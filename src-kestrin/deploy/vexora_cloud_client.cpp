/*
 * Talks to the Vexora Cloud HTTP API about apps and secrets and reads its JSON replies into
 * records. A call builds its headers from the client's token, goes through exchange, and has a
 * non-success status logged and classified in one place before a good body is parsed. Multipart
 * uploads and JSON calls differ in how they build the request but share that path. Labels naming
 * the resource travel along, and they decide whether a body may be logged. The end of the code
 * maps environments to app domains and caches deployment addresses under a mutex.
 */
#include "deploy/vexora_cloud_client.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "common/logging.hpp"
#include "common/text.hpp"
#include "common/unicode_case.hpp"
#include "common/utf8.hpp"
#include "http_client/status_text.hpp"
#include "json/json.hpp"
#include "json/record_reader.hpp"

namespace kestrin::deploy {

using Json = nlohmann::ordered_json;
using json::FieldResult;
using json::Fields;

// Record readers, found by the record reader through argument-dependent lookup.
static FieldResult convert(const Json& v, AppResponse& out, std::string_view) {
  // Both members are optional, so a reply that lacks them still decodes; callers must check each
  // before use.
  Fields<Json> f(v, "an app reply");
  f.optional("id", out.id).optional("app_url", out.app_url);
  return f.error();
}

// Static in the outer namespace on purpose: argument-dependent lookup does not look through the
// using directive of an unnamed namespace, so an overload moved into the one below would not be
// found.
static FieldResult convert(const Json& v, AppStatusResponse& out, std::string_view) {
  Fields<Json> f(v, "an app");
  f.optional("id", out.id)
      .optional("status", out.status)
      .optional("app_url", out.app_url)
      .optional("is_view_private", out.is_view_private);
  return f.error();
}

static FieldResult convert(const Json& v, SecretResponse& out, std::string_view) {
  Fields<Json> f(v, "a secret");
  // Unlike an app's members these are required: a secret without an id could not be updated or
  // assigned later.
  f.required("id", out.id).required("key", out.key);
  return f.error();
}

static FieldResult convert(const Json& v, SecretListResponse& out, std::string_view) {
  Fields<Json> f(v, "a secret list");
  f.required("items", out.items);
  return f.error();
}

namespace {

constexpr std::string_view kUserAgent = "VexoraStudio";

// The objects of a reply that are records, by JSON pointer ("*" stands for an array index), and
// the members each names: one of those given twice fails the reply, while a repeat anywhere else
// is skipped with the rest of what the records do not name.
struct RecordShape {
  std::string_view pointer;
  std::vector<std::string_view> members;
};

bool pointer_matches(std::string_view pattern, std::string_view pointer) {
  while (!pattern.empty() || !pointer.empty()) {
    if (pattern.empty() || pointer.empty() || pattern[0] != '/' || pointer[0] != '/') return false;
    pattern.remove_prefix(1);
    pointer.remove_prefix(1);
    // The last segment has no further "/", so find gives npos and the minimum takes the rest of
    // the text.
    const size_t pe = std::min(pattern.find('/'), pattern.size());
    const size_t qe = std::min(pointer.find('/'), pointer.size());
    std::string_view want = pattern.substr(0, pe);
    std::string_view got = pointer.substr(0, qe);
    if (want == "*") {
      if (got.empty()) return false;
      for (char c : got) {
        if (c < '0' || c > '9') return false;
      }
    } else if (want != got) {
      return false;
    }
    pattern.remove_prefix(pe);
    pointer.remove_prefix(qe);
  }
  return true;
}

template <class T>
std::expected<T, std::string> decode(std::string_view body, std::string_view what,
                                     const std::vector<RecordShape>& shapes) {
  json::ReadOptions options;
  // Called with the object's pointer and the repeated key; false refuses the reply. With kAppShape
  // a second "id" at the root is refused, while the same key inside a nested object is allowed, as
  // no shape matches there.
  options.allow_duplicate_key = [&](std::string_view parent, std::string_view key) {
    for (const auto& shape : shapes) {
      if (!pointer_matches(shape.pointer, parent)) continue;
      for (std::string_view m : shape.members) {
        if (m == key) return false;
      }
    }
    return true;
  };
  auto doc = json::parse_strict_located(body, options);
  if (!doc) return std::unexpected(doc.error().display());
  using json::convert;
  T out{};
  if (auto e = convert(doc->value, out, what)) {
    // A record error only says where by JSON pointer; the located document turns that into a line
    // and column of the body.
    json::Position at = doc->end_of(e->pointer);
    return std::unexpected(fmt::format("{} at line {} column {}", e->message, at.line, at.column));
  }
  return out;
}

// These tables must follow the convert functions above: a member read there but not listed here
// could be given twice without failing the reply.
const std::vector<RecordShape> kAppShape = {{"", {"id", "app_url"}}};
const std::vector<RecordShape> kAppStatusShape = {
    {"", {"id", "status", "app_url", "is_view_private"}}};
const std::vector<RecordShape> kAppListShape = {
    {"/*", {"id", "status", "app_url", "is_view_private"}}};
const std::vector<RecordShape> kSecretShape = {{"", {"id", "key"}}};
// Two shapes, as the list object and each secret inside it are separate records.
const std::vector<RecordShape> kSecretListShape = {{"", {"items"}}, {"/items/*", {"id", "key"}}};

// Replies to these may echo a secret's value, so their bodies go neither into the log nor into
// the error.
bool secret_resource(std::string_view resource) {
  // Must hold the label of each call whose reply can carry a secret; "app secret" is the one
  // cloud_assign_secret uses. A new secret call with another label would have its body logged.
  return resource == "secret" || resource == "secrets" || resource == "app secret";
}

struct Reply {
  uint16_t status = 0;
  std::string body;
};

// Says what happens to the body of a successful reply only. The body of a failed one is read in
// all three cases, since the error is made from it.
enum class Read { Whole, SkipOn204, None };

// Sends one request and gives its status with the body as `read` asks; External only when no
// usable answer came.
CloudResult<Reply> exchange(const VexoraCloudClient& client, std::string_view method,
                            std::string_view path, http_client::HttpHeaders headers,
                            std::string_view body, std::chrono::milliseconds timeout, Read read,
                            std::stop_token st) {
  const std::string url = client.base_url() + std::string(path);
  http_client::HttpRequest request;
  request.method = method;
  request.url = url;
  request.headers = std::move(headers);
  request.body = body;
  request.timeout = timeout;
  const size_t cap = client.settings().max_reply_bytes;
  Reply reply;
  // Kept beyond the callback because the error text further down is made from the head as well as
  // the body.
  http_client::HttpResponseHead answered;
  bool success = false;
  bool too_long = false;
  auto sent = client.http().send(
      request, st,
      [&](const http_client::HttpResponseHead& head) {
        reply.status = head.status;
        success = head.status >= 200 && head.status <= 299;
        answered = head;
      },
      [&](std::string_view bytes) {
        // Returning false ends the transfer early. Whatever send reports about that stop does not
        // matter, because the success branch below looks at `sent` only when the body was wanted.
        if (success && (read == Read::None || (read == Read::SkipOn204 && reply.status == 204))) {
          return false;
        }
        // The body never grows past the cap, so the subtraction cannot wrap. With a cap of 10 and
        // 8 bytes held, room is 2: a chunk of 5 adds two bytes and sets too_long, while a chunk of
        // 2 fills the cap exactly and is still fine.
        const size_t room = cap - reply.body.size();
        reply.body.append(bytes.substr(0, room));
        too_long = bytes.size() > room;
        return !too_long;
      });
  // Without a head there is no status to classify. Once a head has arrived, a broken transfer is
  // judged below by status and by whether the body was needed.
  if (!sent && !sent.error().head_received) {
    return std::unexpected(CloudClientError::external(sent.error().display()));
  }
  if (success) {
    const bool wanted = read == Read::Whole || (read == Read::SkipOn204 && reply.status != 204);
    if (wanted && !sent) return std::unexpected(CloudClientError::external(sent.error().display()));
    // A cut success body must not reach the parser, so it becomes an error; a cut failure body is
    // still good enough for a message.
    if (wanted && too_long) {
      return std::unexpected(
          CloudClientError::external(fmt::format("the reply is longer than {} bytes", cap)));
    }
    return reply;
  }
  // A failure's body that broke off counts as empty; one over the cap keeps its start.
  if (!sent && !too_long) reply.body.clear();
  // An error page is told by its status and title; a proxy that gave or carried it is named.
  reply.body = http_client::error_answer_text(answered, utf8::repair(reply.body));
  return reply;
}

// The one log line of a failed reply, then its classification.
CloudClientError failed(const VexoraCloudClient& client, std::string_view method,
                        std::string_view path, std::string_view resource, const Reply& reply) {
  const bool hidden = secret_resource(resource);
  std::string_view logged =
      hidden ? kRedacted : utf8::cut_bytes(reply.body, client.settings().max_logged_body_bytes);
  log::error(kCloudClientTarget, "Vexora Cloud {} {} failed: {} {}", method, path,
             http_client::status_text(reply.status), logged);
  // The error carries the body at full length, while the log line above had it cut to the
  // configured size. For secret resources both get the redaction mark instead.
  return cloud_status_error(reply.status, resource, hidden ? kRedacted : reply.body);
}

// Hands back a non-success status as an ordinary Reply, neither logged nor classified, so that
// cloud_assign_secret can look at the body first. Other callers go through cloud_send_json.
CloudResult<Reply> send_json(const VexoraCloudClient& client, std::string_view method,
                             std::string_view path, const std::optional<std::string>& json_body,
                             ReplyBody read, std::stop_token st) {
  auto headers = cloud_request_headers(client);
  if (!headers) return std::unexpected(headers.error());
  if (json_body) headers->emplace_back("Content-Type", "application/json");
  // ReplyBody::Read asks for the whole body even on a 204, so a caller that parses an empty answer
  // gets a parse error and not an empty record.
  return exchange(client, method, path, std::move(*headers), json_body ? *json_body : "",
                  client.settings().request_timeout,
                  read == ReplyBody::Read ? Read::Whole : Read::None, std::move(st));
}

bool is_success(uint16_t status) { return status >= 200 && status <= 299; }

// Only ASCII letters change: the words looked for and the domains are ASCII.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Passes a request's error through unchanged and makes a body that does not parse an External
// error, so callers see one error type for both.
template <class T>
CloudResult<T> decoded(CloudResult<std::string> body,
                       std::expected<T, std::string> (*parse)(std::string_view)) {
  if (!body) return std::unexpected(std::move(body.error()));
  auto value = parse(*body);
  if (!value) return std::unexpected(CloudClientError::external(std::move(value.error())));
  return std::move(*value);
}

}  // namespace

// Trailing slashes are dropped because request paths begin with "/" and are simply appended: a
// base ending in "/" would give "//api/app". The request timeout given to the HTTP client is the
// general one; exchange sets its own for each request.
VexoraCloudClient::VexoraCloudClient(std::string base_url, Secret token,
                                     CloudClientSettings settings)
    : base_url_(std::move(base_url)),
      token_(std::move(token)),
      settings_(settings),
      http_(http_client::HttpClientSettings{settings.connect_timeout, settings.request_timeout}) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
}

CloudResult<http_client::HttpHeaders> cloud_request_headers(const VexoraCloudClient& client) {
  std::string bearer = fmt::format("Bearer {}", client.token().expose());
  // Read as unsigned, since bytes from 0x80 up would be negative in a signed char and be refused
  // as control characters.
  for (unsigned char c : bearer) {
    // A line break in the token would end the header line and start another. Tab is the one
    // control character let through.
    if ((c < 0x20 && c != '\t') || c == 0x7F) {
      // A token that cannot be sent is reported just as a 401 would be, before any request is
      // made.
      return std::unexpected(CloudClientError::unauthorized());
    }
  }
  return http_client::HttpHeaders{{"Authorization", std::move(bearer)},
                                  {"User-Agent", std::string(kUserAgent)}};
}

// The three statuses with their own kind are tested before the 4xx range that contains them. So
// 404 gives not_found with the label, 409 gives client with status and body, and 500 or anything
// outside 4xx gives external.
CloudClientError cloud_status_error(uint16_t status, std::string_view resource,
                                    std::string_view body) {
  if (status == 401) return CloudClientError::unauthorized();
  if (status == 404) return CloudClientError::not_found(std::string(resource));
  if (status == 403) return CloudClientError::forbidden();
  if (status >= 400 && status <= 499) return CloudClientError::client(status, std::string(body));
  return CloudClientError::external(std::string(body));
}

// Every id put into a path goes through here, as a raw "/" or "?" in it would change which
// resource the path names.
std::string path_segment(std::string_view id) { return percent_encode(id); }

CloudResult<AppResponse> cloud_send(const VexoraCloudClient& client, std::string_view method,
                                    std::string_view path, std::string_view resource,
                                    const http_client::MultipartForm& form,
                                    std::chrono::milliseconds timeout, std::stop_token st) {
  auto headers = cloud_request_headers(client);
  if (!headers) return std::unexpected(headers.error());
  // The content type names the boundary between the parts, so it must come from the same form as
  // the body.
  headers->emplace_back("Content-Type", form.content_type());
  const std::string body = form.body();
  auto reply =
      exchange(client, method, path, std::move(*headers), body, timeout, Read::SkipOn204, st);
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (!is_success(reply->status)) {
    return std::unexpected(failed(client, method, path, resource, *reply));
  }
  // A 204 counts as success with neither id nor address; its body was not read, so parsing it
  // would fail.
  if (reply->status == 204) return AppResponse{};
  auto app = parse_app_response(reply->body);
  if (!app) return std::unexpected(CloudClientError::external(std::move(app.error())));
  return *app;
}

CloudResult<std::string> cloud_send_json(const VexoraCloudClient& client, std::string_view method,
                                         std::string_view path, std::string_view resource,
                                         const std::optional<std::string>& json_body,
                                         ReplyBody read, std::stop_token st) {
  auto reply = send_json(client, method, path, json_body, read, std::move(st));
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (!is_success(reply->status)) {
    return std::unexpected(failed(client, method, path, resource, *reply));
  }
  // Empty when the caller asked for ReplyBody::Discard, as exchange then stops before storing a
  // byte.
  return std::move(reply->body);
}

std::expected<AppResponse, std::string> parse_app_response(std::string_view body) {
  return decode<AppResponse>(body, "app reply", kAppShape);
}

std::expected<AppStatusResponse, std::string> parse_app_status_response(std::string_view body) {
  return decode<AppStatusResponse>(body, "app", kAppStatusShape);
}

std::expected<std::vector<AppStatusResponse>, std::string> parse_app_list_response(
    std::string_view body) {
  return decode<std::vector<AppStatusResponse>>(body, "apps", kAppListShape);
}

std::expected<SecretResponse, std::string> parse_secret_response(std::string_view body) {
  return decode<SecretResponse>(body, "secret", kSecretShape);
}

std::expected<SecretListResponse, std::string> parse_secret_list_response(std::string_view body) {
  return decode<SecretListResponse>(body, "secrets", kSecretListShape);
}

namespace {
// An absent text is written as null, so the member is present in the request either way.
Json text_or_null(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}
}  // namespace

std::string cloud_app_metadata_json(const CloudAppMetadata& m) {
  // The ordered JSON type keeps members in the order they are set here. The names are camelCase,
  // unlike the snake_case of the secret requests below.
  Json j = Json::object();
  j["name"] = m.name;
  j["pythonVersion"] = m.python_version;
  j["description"] = text_or_null(m.description);
  j["isViewPrivate"] = m.is_view_private;
  j["teamId"] = text_or_null(m.team_id);
  return json::dump_ordered(j);
}

std::string create_secret_request_json(const CreateSecretRequest& r) {
  Json j = Json::object();
  j["key"] = r.key;
  j["description"] = text_or_null(r.description);
  j["value_type"] = r.value_type;
  j["value_data"] = r.value_data;
  return json::dump_ordered(j);
}

// Carries no key, as the secret is named by the id in the path. An absent type or value is sent as
// null, not left out.
std::string update_secret_request_json(const UpdateSecretRequest& r) {
  Json j = Json::object();
  j["description"] = text_or_null(r.description);
  j["value_type"] = text_or_null(r.value_type);
  j["value_data"] = text_or_null(r.value_data);
  return json::dump_ordered(j);
}

CloudResult<AppResponse> cloud_create_app(const VexoraCloudClient& client, std::string zip_bytes,
                                          const CloudAppMetadata& metadata, std::stop_token st) {
  // The upload has two parts, the archive and the metadata as JSON text, and runs under its own
  // create timeout.
  http_client::MultipartForm form;
  form.file("file", "project.zip", "application/zip", std::move(zip_bytes));
  form.text("json", cloud_app_metadata_json(metadata));
  return cloud_send(client, "POST", "/api/app", "app", form, client.settings().create_timeout,
                    std::move(st));
}

CloudResult<AppResponse> cloud_publish_app(const VexoraCloudClient& client, std::string_view app_id,
                                           std::string zip_bytes, std::stop_token st) {
  // Only the archive is sent: a republication carries no metadata, so a changed name or privacy
  // setting does not travel with it.
  http_client::MultipartForm form;
  form.file("file", "updated.zip", "application/zip", std::move(zip_bytes));
  return cloud_send(client, "POST", fmt::format("/api/app/{}/publish", path_segment(app_id)), "app",
                    form, client.settings().publish_timeout, std::move(st));
}

CloudResult<AppStatusResponse> cloud_get_app(const VexoraCloudClient& client,
                                             std::string_view app_id, std::stop_token st) {
  return decoded(cloud_send_json(client, "GET", fmt::format("/api/app/{}", path_segment(app_id)),
                                 "app", std::nullopt, ReplyBody::Read, std::move(st)),
                 &parse_app_status_response);
}

CloudResult<std::vector<AppStatusResponse>> cloud_list_apps(const VexoraCloudClient& client,
                                                            std::stop_token st) {
  return decoded(cloud_send_json(client, "GET", "/api/apps", "apps", std::nullopt, ReplyBody::Read,
                                 std::move(st)),
                 &parse_app_list_response);
}

bool app_is_listed(const std::vector<AppStatusResponse>& apps, std::string_view app_id) {
  for (const auto& app : apps) {
    // An app listed without an id matches nothing, not even an empty app_id.
    if (app.id && *app.id == app_id) return true;
  }
  return false;
}

CloudResult<SecretListResponse> cloud_list_secrets(const VexoraCloudClient& client,
                                                   std::stop_token st) {
  return decoded(cloud_send_json(client, "GET", "/api/secrets", "secrets", std::nullopt,
                                 ReplyBody::Read, std::move(st)),
                 &parse_secret_list_response);
}

CloudResult<SecretResponse> cloud_create_secret(const VexoraCloudClient& client,
                                                const CreateSecretRequest& request,
                                                std::stop_token st) {
  return decoded(
      cloud_send_json(client, "POST", "/api/secrets", "secret", create_secret_request_json(request),
                      ReplyBody::Read, std::move(st)),
      &parse_secret_response);
}

CloudResult<void> cloud_update_secret(const VexoraCloudClient& client, std::string_view secret_id,
                                      const UpdateSecretRequest& request, std::stop_token st) {
  // A successful answer has nothing the caller needs, so its body is discarded; a failure is still
  // read and classified.
  auto sent = cloud_send_json(client, "PUT", fmt::format("/api/secret/{}", path_segment(secret_id)),
                              "secret", update_secret_request_json(request), ReplyBody::Discard,
                              std::move(st));
  if (!sent) return std::unexpected(std::move(sent.error()));
  return {};
}

CloudResult<void> cloud_assign_secret(const VexoraCloudClient& client, std::string_view app_id,
                                      std::string_view secret_id, std::stop_token st) {
  constexpr std::string_view kLabel = "app secret";
  const std::string path = fmt::format("/api/app/{}/secrets", path_segment(app_id));
  Json body = Json::object();
  body["secret_id"] = std::string(secret_id);
  // Uses send_json directly because cloud_send_json would turn the failure into an error whose
  // body is already redacted, and the words looked for below would be gone.
  auto reply =
      send_json(client, "POST", path, json::dump_ordered(body), ReplyBody::Discard, std::move(st));
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (is_success(reply->status)) return {};
  // Read before the failure hides the body; the failure line is written either way.
  const bool already = ascii_lower(reply->body).find("already assigned") != std::string::npos;
  CloudClientError e = failed(client, "POST", path, kLabel, *reply);
  // Assigning a secret twice counts as success, so callers may repeat the call. A 409 saying
  // "Already assigned" passes, but a 500 with the same words stays an error, as do 401, 403 and
  // 404, which have kinds of their own.
  if (e.kind == CloudClientError::Kind::Client && already) return {};
  return std::unexpected(std::move(e));
}

// The comparison ignores case: "pr-42" is raised to "PR-42", matches the prefix, and is lowered
// again to give the subdomain "pr-42" of the development domain. A name that is neither a "PR-"
// one nor "STAGING" falls to production.
std::string apps_domain_for(std::string_view environment) {
  const std::string name = to_upper_full(environment);
  if (name.size() >= 3 && name.starts_with("PR-")) {
    return fmt::format("{}.{}", ascii_lower(name), kDevelopmentAppsDomain);
  }
  if (name == "STAGING") return std::string(kStagingAppsDomain);
  return std::string(kProductionAppsDomain);
}

std::string cloud_apps_domain() { return apps_domain_for(kDeploymentEnvironment); }

// Despite its name, app_url is used as the leading label of a host name, not as a full address.
std::optional<std::string> public_app_address(const std::optional<std::string>& app_url) {
  if (!app_url) return std::nullopt;
  return fmt::format("https://{}.{}", *app_url, cloud_apps_domain());
}

void DeploymentUrlCache::remember(std::string_view app_id, std::optional<std::string> app_url,
                                  std::optional<bool> is_view_private, Clock::time_point now) {
  // Key and entry are built before the lock is taken, so the mutex covers only the map change. A
  // later call for the same app replaces both the value and its time.
  std::string key(app_id);
  Entry entry{{std::move(app_url), is_view_private}, now};
  std::lock_guard lock(mu_);
  entries_.insert_or_assign(std::move(key), std::move(entry));
}

std::optional<CachedDeploymentUrl> DeploymentUrlCache::lookup(std::string_view app_id,
                                                              Clock::time_point now) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(std::string(app_id));
  if (it == entries_.end()) return std::nullopt;
  // A `now` earlier than the stored time counts as age zero, so the entry is fresh and the age
  // never negative.
  const auto age = now > it->second.stored_at ? now - it->second.stored_at : Clock::duration{};
  // An entry exactly kFreshFor old is already stale. It stays in the map, as this method is const,
  // until the next remember for that app overwrites it.
  if (age >= kFreshFor) return std::nullopt;
  // Returned as a copy made under the lock, so the caller holds nothing that a later remember
  // could change.
  return it->second.value;
}

void remember_deployment_url(DeploymentUrlCache& cache, std::string_view app_id,
                             std::optional<std::string> app_url,
                             std::optional<bool> is_view_private) {
  // Leaves the time to the default argument of remember; call the method itself to give another
  // time.
  cache.remember(app_id, std::move(app_url), is_view_private);
}

std::optional<CachedDeploymentUrl> cached_deployment_url(const DeploymentUrlCache& cache,
                                                         std::string_view app_id) {
  return cache.lookup(app_id);
}

}  // namespace kestrin::deploy
