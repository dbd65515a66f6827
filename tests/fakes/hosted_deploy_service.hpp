// A stand-in for the hosted deployment service: apps made from an uploaded package, packages
// published to them, apps read and listed, and the secrets handed to apps. It keeps what it was
// sent (each upload's multipart parts read back strictly, each secret's fields) and answers as
// the service does:
//   POST /api/app                 form "file" + "json" -> 200 {"id", "app_url"}
//   POST /api/app/{id}/publish    form "file"          -> 200 {"id", "app_url"}, 404 unknown app
//   GET  /api/app/{id}                                  -> 200 {"id","status","app_url",
//                                                          "is_view_private"}, 404 unknown app
//   GET  /api/apps                                      -> 200 [apps]
//   GET  /api/secrets                                   -> 200 {"items": [{"id","key",
//                                                          "description"}]}
//   POST /api/secrets             {"key", ...}          -> 200 {"id","key"}
//   PUT  /api/secret/{id}         {...}                 -> 204, 404 unknown secret
//   POST /api/app/{id}/secrets    {"secret_id"}         -> 200, 409 "... already assigned ..."
// A request without "Authorization: Bearer {token}" gets 401. A route can be made to answer with
// any scripted reply instead (a status, a slow or stalled reply), once or until cleared; such a
// request changes no state. Paths are read with their percent-encoding decoded, one segment per
// id. Safe from any thread.
#pragma once

#include <deque>
#include <expected>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/fake_http_server.hpp"
#include "http_client/multipart.hpp"

namespace kestrin::fakes {

using FormPart = http_client::MultipartPart;

// A multipart/form-data body read by RFC 7578 against the boundary of its Content-Type: every
// part delimited by CR LF, a form-data disposition with a quoted name on each, the closing
// delimiter last. The reason when it is not such a body.
std::expected<std::vector<FormPart>, std::string> parse_multipart(std::string_view content_type,
                                                                  std::string_view body);

class FakeHostedDeployService {
 public:
  enum class Route {
    CreateApp,
    PublishApp,
    GetApp,
    ListApps,
    ListSecrets,
    CreateSecret,
    UpdateSecret,
    AssignSecret,
  };

  struct App {
    std::string id = {};
    std::optional<std::string> app_url = {};
    std::optional<std::string> status = "running";
    std::optional<bool> is_view_private = {};
    // From the creation's "json" part; null for apps added by a test.
    nlohmann::json metadata = {};
    // The form of the last upload (creation or publish).
    std::vector<FormPart> last_upload = {};
    int publishes = 0;
  };

  struct StoredSecret {
    std::string id;
    std::string key;
    nlohmann::json description;  // as sent (text or null)
    std::string value_type;
    std::string value_data;
    int updates = 0;
  };

  explicit FakeHostedDeployService(std::string token = "hosted-token");
  ~FakeHostedDeployService();

  std::string base_url() const { return server_.base_url(); }
  FakeHttpServer& server() { return server_; }
  std::vector<RecordedRequest> requests() const { return server_.requests(); }

  // The route's next request gets `reply`.
  void reply_once(Route route, FakeReply reply);
  // Every request of the route gets `reply` until clear_reply.
  void reply_always(Route route, FakeReply reply);
  void clear_reply(Route route);

  void add_app(App app);
  // Returns the new secret's id.
  std::string add_secret(std::string key, std::string value_data = "");
  void assign(std::string app_id, std::string secret_id);

  std::vector<App> apps() const;
  std::optional<App> app(std::string_view id) const;
  std::vector<StoredSecret> secrets() const;
  // (app id, secret id) in the order assigned.
  std::vector<std::pair<std::string, std::string>> assignments() const;

 private:
  std::optional<FakeReply> respond(const RecordedRequest& request);
  std::optional<FakeReply> scripted(Route route);

  const std::string token_;
  mutable std::mutex mu_;
  std::map<Route, std::deque<FakeReply>> once_;                   // guarded by mu_
  std::map<Route, FakeReply> always_;                             // guarded by mu_
  std::vector<App> apps_;                                         // guarded by mu_
  std::vector<StoredSecret> secrets_;                             // guarded by mu_
  std::vector<std::pair<std::string, std::string>> assignments_;  // guarded by mu_
  int next_id_ = 1;                                               // guarded by mu_
  // Declared last: stopped before the state its responder reads goes away.
  FakeHttpServer server_;
};

}  // namespace kestrin::fakes
