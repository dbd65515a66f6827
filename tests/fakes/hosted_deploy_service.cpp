/*
 * respond() turns method and path into a Route, then answers under mu_ in a fixed order: a
 * scripted reply if there is one, the token check, then the route's own work on the in-memory
 * apps, secrets and assignments. Uploads go through parse_multipart(), a strict parser that
 * rejects forms a lenient server might take, so a client's encoding mistakes surface as a 400 with
 * the reason. The test-side functions fill or copy the same tables under the same lock. App and
 * secret ids come from one counter, so their numbers interleave.
 */
#include "fakes/hosted_deploy_service.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common/text.hpp"

namespace kestrin::fakes {
namespace {

using Json = nlohmann::json;

FakeReply error_reply(int status, std::string_view detail) {
  return json_reply(status, Json{{"detail", detail}});
}

// Splits the path into decoded segments without the query: "/api/app/app-1/publish?x=1" gives api,
// app, app-1, publish. Empty segments vanish, so doubled or trailing slashes make no difference.
std::vector<std::string> split_path(std::string_view target) {
  target = target.substr(0, target.find('?'));
  std::vector<std::string> segments;
  while (!target.empty()) {
    if (target.front() == '/') {
      target.remove_prefix(1);
      continue;
    }
    const size_t end = std::min(target.find('/'), target.size());
    // Decoded only after the split, so an encoded slash stays inside its segment.
    segments.push_back(percent_decode(target.substr(0, end)));
    target.remove_prefix(end);
  }
  return segments;
}

// The value of `attribute` in a header's parameters: name="x" (quoted) or name=x.
std::optional<std::string> parameter(std::string_view header, std::string_view attribute) {
  // The search starts at the first semicolon, so the header's leading value is never taken for a
  // parameter.
  size_t at = 0;
  while ((at = header.find(';', at)) != std::string_view::npos) {
    ++at;
    std::string_view rest = trim_blanks(header.substr(at));
    // The name must be followed directly by "=", and the size test keeps the index in range. In
    // form-data; name="json"; filename="a.json", asking for name gives json, and filename does not
    // match because it does not start with name.
    if (!rest.starts_with(attribute) || rest.size() <= attribute.size() ||
        rest[attribute.size()] != '=') {
      continue;
    }
    rest.remove_prefix(attribute.size() + 1);
    if (rest.starts_with('"')) {
      const size_t close = rest.find('"', 1);
      // An opening quote without a closing one counts as no parameter at all.
      if (close == std::string_view::npos) return std::nullopt;
      return std::string(rest.substr(1, close - 1));
    }
    return std::string(rest.substr(0, std::min(rest.find(';'), rest.size())));
  }
  return std::nullopt;
}

Json app_json(const FakeHostedDeployService::App& app) {
  // Generic because the optionals hold different types; an empty one is sent as null instead of
  // being left out.
  auto opt = [](const auto& v) { return v ? Json(*v) : Json(nullptr); };
  return Json{{"id", app.id},
              {"status", opt(app.status)},
              {"app_url", opt(app.app_url)},
              {"is_view_private", opt(app.is_view_private)}};
}

}  // namespace

// Returns the parts in body order, or the reason for the first breach. With boundary B it expects
// "--B", CRLF, headers, a blank line, the bytes, CRLF, "--B", and then either CRLF and another
// part or "--" and CRLF. Text before the first delimiter or after the last is an error. Each part
// owns copies, so the result outlives the body.
std::expected<std::vector<FormPart>, std::string> parse_multipart(std::string_view content_type,
                                                                  std::string_view body) {
  if (!content_type.starts_with("multipart/form-data;")) {
    return std::unexpected(fmt::format("content type {} is not a form", content_type));
  }
  auto boundary = parameter(content_type, "boundary");
  if (!boundary || boundary->empty()) return std::unexpected("no boundary");
  const std::string delimiter = "--" + *boundary;
  std::vector<FormPart> parts;
  if (!body.starts_with(delimiter + "\r\n")) return std::unexpected("no opening delimiter");
  body.remove_prefix(delimiter.size() + 2);
  // The CRLF before a delimiter belongs to the delimiter, so it is not counted among the part's
  // bytes.
  const std::string separator = "\r\n" + delimiter;
  while (true) {
    const size_t head_end = body.find("\r\n\r\n");
    if (head_end == std::string_view::npos) return std::unexpected("a part without a head");
    // Keeps the CRLF of the last header line, so each line in the loop below has an end to find;
    // without it eol could be npos. The remaining CRLF is the blank line, skipped with the 4.
    std::string_view head = body.substr(0, head_end + 2);
    body.remove_prefix(head_end + 4);
    FormPart part;
    bool disposition = false;
    while (!head.empty()) {
      const size_t eol = head.find("\r\n");
      std::string_view line = head.substr(0, eol);
      head.remove_prefix(eol + 2);
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos) return std::unexpected("a part header without colon");
      std::string_view name = line.substr(0, colon);
      std::string_view value = trim_blanks(line.substr(colon + 1));
      if (ascii_iequals(name, "Content-Disposition")) {
        if (!value.starts_with("form-data")) return std::unexpected("not form-data");
        auto n = parameter(value, "name");
        if (!n) return std::unexpected("a part without a name");
        part.name = *n;
        part.filename = parameter(value, "filename");
        disposition = true;
      } else if (ascii_iequals(name, "Content-Type")) {
        part.content_type = std::string(value);
      } else {
        // Only the two headers above are accepted; another one fails the whole form.
        return std::unexpected(fmt::format("unexpected part header {}", name));
      }
    }
    if (!disposition) return std::unexpected("a part without Content-Disposition");
    // A part with no bytes matches at once: end is 0 and bytes stays empty.
    const size_t end = body.find(separator);
    if (end == std::string_view::npos) return std::unexpected("a part without an end");
    part.bytes = std::string(body.substr(0, end));
    parts.push_back(std::move(part));
    body.remove_prefix(end + separator.size());
    // Compared with the whole remainder, so this is the only successful way out of the loop.
    if (body == "--\r\n") return parts;
    if (!body.starts_with("\r\n")) return std::unexpected("a delimiter without a line end");
    body.remove_prefix(2);
  }
}

FakeHostedDeployService::FakeHostedDeployService(std::string token)
    : token_(std::move(token)), server_([this](const RecordedRequest& r) { return respond(r); }) {}

// The responder uses this object's tables, so the server stops before the members are destroyed.
FakeHostedDeployService::~FakeHostedDeployService() { server_.stop(); }

void FakeHostedDeployService::reply_once(Route route, FakeReply reply) {
  std::lock_guard lock(mu_);
  once_[route].push_back(std::move(reply));
}

void FakeHostedDeployService::reply_always(Route route, FakeReply reply) {
  std::lock_guard lock(mu_);
  // Replaces an earlier standing reply for the route; replies queued by reply_once still go first.
  always_.insert_or_assign(route, std::move(reply));
}

// Drops the standing reply and the queued ones not yet used, so the route goes back to its own
// behaviour.
void FakeHostedDeployService::clear_reply(Route route) {
  std::lock_guard lock(mu_);
  always_.erase(route);
  once_.erase(route);
}

void FakeHostedDeployService::add_app(App app) {
  std::lock_guard lock(mu_);
  apps_.push_back(std::move(app));
}

std::string FakeHostedDeployService::add_secret(std::string key, std::string value_data) {
  std::lock_guard lock(mu_);
  std::string id = fmt::format("secret-{}", next_id_++);
  // Stored with a null description, the value type "json-object" and no updates counted yet.
  secrets_.push_back({id, std::move(key), nullptr, "json-object", std::move(value_data), 0});
  return id;
}

// Adds the pair unchecked, unlike the assign route, which wants a known app and refuses a
// duplicate.
void FakeHostedDeployService::assign(std::string app_id, std::string secret_id) {
  std::lock_guard lock(mu_);
  assignments_.emplace_back(std::move(app_id), std::move(secret_id));
}

std::vector<FakeHostedDeployService::App> FakeHostedDeployService::apps() const {
  std::lock_guard lock(mu_);
  return apps_;
}

std::optional<FakeHostedDeployService::App> FakeHostedDeployService::app(
    std::string_view id) const {
  std::lock_guard lock(mu_);
  for (const auto& a : apps_) {
    if (a.id == id) return a;
  }
  return std::nullopt;
}

std::vector<FakeHostedDeployService::StoredSecret> FakeHostedDeployService::secrets() const {
  std::lock_guard lock(mu_);
  return secrets_;
}

std::vector<std::pair<std::string, std::string>> FakeHostedDeployService::assignments() const {
  std::lock_guard lock(mu_);
  return assignments_;
}

// Expects mu_ to be held by the caller. A queued reply is moved out and gone; a standing one is
// copied, so it serves again.
std::optional<FakeReply> FakeHostedDeployService::scripted(Route route) {
  if (auto it = once_.find(route); it != once_.end() && !it->second.empty()) {
    FakeReply reply = std::move(it->second.front());
    it->second.pop_front();
    return reply;
  }
  if (auto it = always_.find(route); it != always_.end()) return it->second;
  return std::nullopt;
}

std::optional<FakeReply> FakeHostedDeployService::respond(const RecordedRequest& r) {
  const auto seg = split_path(r.target);
  const std::string& m = r.method;
  std::optional<Route> route;
  // Segment count, fixed words and method must all match, so a known path with the wrong method
  // gets the 404 below, not a 405. That 404 comes before the token check.
  if (seg.size() == 2 && seg[0] == "api" && seg[1] == "app" && m == "POST") {
    route = Route::CreateApp;
  } else if (seg.size() == 4 && seg[0] == "api" && seg[1] == "app" && seg[3] == "publish" &&
             m == "POST") {
    route = Route::PublishApp;
  } else if (seg.size() == 3 && seg[0] == "api" && seg[1] == "app" && m == "GET") {
    route = Route::GetApp;
  } else if (seg.size() == 2 && seg[0] == "api" && seg[1] == "apps" && m == "GET") {
    route = Route::ListApps;
  } else if (seg.size() == 2 && seg[0] == "api" && seg[1] == "secrets" && m == "GET") {
    route = Route::ListSecrets;
  } else if (seg.size() == 2 && seg[0] == "api" && seg[1] == "secrets" && m == "POST") {
    route = Route::CreateSecret;
  } else if (seg.size() == 3 && seg[0] == "api" && seg[1] == "secret" && m == "PUT") {
    route = Route::UpdateSecret;
  } else if (seg.size() == 4 && seg[0] == "api" && seg[1] == "app" && seg[3] == "secrets" &&
             m == "POST") {
    route = Route::AssignSecret;
  }
  if (!route) return error_reply(404, fmt::format("no route {} {}", m, r.target));

  std::lock_guard lock(mu_);
  // Ahead of the token check and of the route's work: a scripted reply needs no valid token and
  // changes no table.
  if (auto reply = scripted(*route)) return reply;
  if (r.header("Authorization") != "Bearer " + token_) return error_reply(401, "Unauthorized");

  // The pointer goes into apps_ and holds only while mu_ is held and nothing is added to the
  // vector.
  auto find_app = [&](const std::string& id) -> App* {
    for (auto& a : apps_) {
      if (a.id == id) return &a;
    }
    return nullptr;
  };
  auto body_json = [&]() -> std::optional<Json> {
    // An exact comparison: a type with a charset parameter counts as no JSON body.
    if (r.header("Content-Type") != "application/json") return std::nullopt;
    auto j = Json::parse(r.body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    return j;
  };

  switch (*route) {
    case Route::CreateApp: {
      auto form = parse_multipart(r.header("Content-Type").value_or(""), r.body);
      if (!form) return error_reply(400, form.error());
      // Points into the form, so the part must be parsed before the form is moved into
      // last_upload.
      auto json_part = std::find_if(form->begin(), form->end(),
                                    [](const FormPart& p) { return p.name == "json"; });
      if (json_part == form->end()) return error_reply(400, "the json part is missing");
      App app;
      app.metadata = Json::parse(json_part->bytes, nullptr, false);
      // Also catches text that is not JSON, since a discarded value is no object either.
      if (!app.metadata.is_object()) return error_reply(422, "the json part is not an object");
      app.id = fmt::format("app-{}", next_id_++);
      app.app_url = fmt::format("{}-host", app.id);
      // The field is a string, not a boolean: "private" gives true, while another string or no
      // field gives false.
      app.is_view_private = app.metadata.value("isViewPrivate", "") == "private";
      app.last_upload = std::move(*form);
      // Copied, not moved, because the reply below still reads the id and address.
      apps_.push_back(app);
      return json_reply(200, Json{{"id", app.id}, {"app_url", *app.app_url}});
    }
    case Route::PublishApp: {
      App* app = find_app(seg[2]);
      // The app is looked up before the form is parsed, so an unknown id gives 404 even with a
      // broken body.
      if (app == nullptr) return error_reply(404, "App not found");
      auto form = parse_multipart(r.header("Content-Type").value_or(""), r.body);
      if (!form) return error_reply(400, form.error());
      // The new form replaces the earlier one whole; no json part is demanded here, and metadata
      // stays as it was at creation.
      app->last_upload = std::move(*form);
      ++app->publishes;
      return json_reply(200, Json{{"id", app->id},
                                  {"app_url", app->app_url ? Json(*app->app_url) : Json(nullptr)}});
    }
    case Route::GetApp: {
      App* app = find_app(seg[2]);
      if (app == nullptr) return error_reply(404, "App not found");
      return json_reply(200, app_json(*app));
    }
    case Route::ListApps: {
      Json list = Json::array();
      for (const auto& a : apps_) list.push_back(app_json(a));
      return json_reply(200, list);
    }
    case Route::ListSecrets: {
      Json items = Json::array();
      for (const auto& s : secrets_) {
        // Neither the value nor its type is listed, so a test reads them through secrets().
        items.push_back(Json{{"id", s.id}, {"key", s.key}, {"description", s.description}});
      }
      return json_reply(200, Json{{"items", items}});
    }
    case Route::CreateSecret: {
      auto j = body_json();
      // On a non-const object, operator[] adds a missing key as null, so an absent field fails
      // is_string() instead of throwing. In the same way an absent description is stored as null
      // below.
      if (!j || !(*j)["key"].is_string() || !(*j)["value_data"].is_string()) {
        return error_reply(422, "key and value_data are required");
      }
      StoredSecret s{fmt::format("secret-{}", next_id_++), (*j)["key"],        (*j)["description"],
                     j->value("value_type", ""),           (*j)["value_data"], 0};
      // Keys need not be unique: a second secret with the same key gets an id of its own.
      secrets_.push_back(s);
      return json_reply(200, Json{{"id", s.id}, {"key", s.key}});
    }
    case Route::UpdateSecret: {
      auto j = body_json();
      if (!j) return error_reply(422, "a JSON object is required");
      for (auto& s : secrets_) {
        if (s.id != seg[2]) continue;
        // Only fields sent as strings change; a null or absent one keeps the stored value. The
        // update is counted even if nothing changed.
        if ((*j)["description"].is_string()) s.description = (*j)["description"];
        if ((*j)["value_type"].is_string()) s.value_type = (*j)["value_type"];
        if ((*j)["value_data"].is_string()) s.value_data = (*j)["value_data"];
        ++s.updates;
        return FakeReply::with_body(204, "");
      }
      return error_reply(404, "Secret not found");
    }
    case Route::AssignSecret: {
      auto j = body_json();
      if (!j || !(*j)["secret_id"].is_string()) return error_reply(422, "secret_id is required");
      // The checks run in the order body, app, duplicate, so a repeated pair gives 409 only for an
      // app that exists. The secret id is taken as sent.
      if (find_app(seg[2]) == nullptr) return error_reply(404, "App not found");
      const std::pair<std::string, std::string> pair{seg[2], (*j)["secret_id"]};
      if (std::find(assignments_.begin(), assignments_.end(), pair) != assignments_.end()) {
        return error_reply(409, "Secret is already assigned to this app");
      }
      assignments_.push_back(pair);
      return json_reply(200, Json{{"status", "assigned"}});
    }
  }
  // Not reached for the routes above, since each case returns; it gives the function a result on
  // every path.
  return std::nullopt;
}

}  // namespace kestrin::fakes
