/*
 * Requests arrive at respond(), which sends them by path to graphql() or git(). The first answers
 * from apps_, the second checks the slug against the same table and then hands the request to a
 * git child process. An app therefore needs both a table entry and a bare repository, which
 * add_app() and the create document each set up. mu_ guards the table, the scripted replies, the
 * record and the pause, and it is not recursive, so helpers called under it must not lock it.
 * Stopping first wakes paused pushes, then ends the server, then the children.
 */
#include "fakes/fx_platform.hpp"

#include <fmt/format.h>

#include <condition_variable>

#include "common/text.hpp"

namespace kestrin::fakes {
namespace {

// The GraphQL error shape, {"errors": [{"message": ...}]}; most callers here send it with HTTP
// 200.
nlohmann::json errors_body(const std::string& message) {
  return {{"errors", nlohmann::json::array({{{"message", message}}})}};
}

// The order of the tests decides: a query holding both "builds" and "app(slug:" is Status, not
// Lookup. The me query must match to the character; with other spacing it ends as Other and gets a
// 400.
FakeFxPlatform::Doc classify(const std::string& query) {
  using Doc = FakeFxPlatform::Doc;
  if (query == "query { me { username } }") return Doc::Me;
  if (query.find("createOneApp") != std::string::npos) return Doc::Create;
  if (query.find("updateOneApp") != std::string::npos) return Doc::Update;
  if (query.find("builds") != std::string::npos) return Doc::Status;
  if (query.find("app(slug:") != std::string::npos) return Doc::Lookup;
  return Doc::Other;
}

// The CGI answer of git http-backend: header lines, an empty line, the body.
FakeReply cgi_reply(const std::string& out) {
  // CRLF line ends are tried first, then bare LF; skip is the length of the blank-line mark, 4 or
  // 2 bytes, so that the body starts right after it.
  size_t end = out.find("\r\n\r\n");
  size_t skip = 4;
  if (end == std::string::npos) {
    end = out.find("\n\n");
    skip = 2;
  }
  if (end == std::string::npos) return FakeReply::with_body(502, "bad CGI answer", "text/plain");
  int status = 200;
  std::string content_type;
  HeaderList headers;
  size_t pos = 0;
  const std::string head = out.substr(0, end);
  while (pos < head.size()) {
    size_t eol = head.find('\n', pos);
    if (eol == std::string::npos) eol = head.size();
    std::string line = head.substr(pos, eol - pos);
    // Lines are split at LF, so a CRLF head leaves a CR that would otherwise end up in the header
    // value.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    pos = eol + 1;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string name = line.substr(0, colon);
    std::string value(trim_blanks(std::string_view(line).substr(colon + 1)));
    if (ascii_iequals(name, "Status")) {
      // CGI gives the status as a header, and stoi stops at the first non-digit: "404 Not Found"
      // becomes 404. Without such a header the status stays 200.
      status = std::stoi(value);
    } else if (ascii_iequals(name, "Content-Type")) {
      // Kept out of the header list because with_body takes the content type as an argument of its
      // own.
      content_type = value;
    } else {
      headers.emplace_back(name, value);
    }
  }
  return FakeReply::with_body(status, out.substr(end + skip), content_type, headers);
}

}  // namespace

FakeFxPlatform::FakeFxPlatform(std::filesystem::path repos_root, std::string token,
                               std::string username)
    : repos_root_(std::move(repos_root)), token_(std::move(token)), username_(std::move(username)) {
  // Done before the server exists, so the root is there for whichever request comes first.
  std::filesystem::create_directories(repos_root_);
  server_ =
      std::make_unique<FakeHttpServer>([this](const RecordedRequest& req) { return respond(req); });
}

FakeFxPlatform::~FakeFxPlatform() { stop(); }

// Also run by the destructor, so it runs twice when a test has already called it.
void FakeFxPlatform::stop() {
  {
    // Set under the lock so that a push between testing stopping_ and going to sleep cannot miss
    // the notification.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  // Must come before the server's stop, which joins the connection threads: one sleeping in git()
  // would otherwise hold it up for the rest of its pause.
  stop_cv_.notify_all();
  server_->stop();
  children_.shutdown(std::chrono::milliseconds(0));
}

std::string FakeFxPlatform::base_url() const { return server_->base_url(); }

std::filesystem::path FakeFxPlatform::repository(const std::string& slug) const {
  return repos_root_ / (slug + ".git");
}

// Takes no lock, because graphql() calls it with mu_ held. A path that exists is left as it is, so
// adding an app again keeps what was pushed. Throws if git cannot be run or fails.
void FakeFxPlatform::init_repository(const std::string& slug) const {
  const std::filesystem::path repo = repository(slug);
  if (std::filesystem::exists(repo)) return;
  platform::ProcessSpec spec;
  spec.argv = {"git", "init", "-q", "--bare", "-b", "main", repo.string()};
  for (const char* name : {"GIT_TRACE", "GIT_TRACE_CURL", "GIT_TRACE_PACKET", "GIT_CURL_VERBOSE"}) {
    spec.environment.unset(name);
  }
  auto r = platform::run_process(spec, children_);
  if (!r || !r->succeeded()) throw std::runtime_error("git init --bare failed for " + slug);
}

void FakeFxPlatform::add_app(const std::string& slug, const std::string& app_id,
                             const std::string& title) {
  // Before the lock, so that other requests are not held up while git runs.
  init_repository(slug);
  std::lock_guard lock(mu_);
  // An entry already under this slug is reused: id and title are overwritten, while its variables,
  // builds and deployments stay.
  App& a = apps_[slug];
  a.slug = slug;
  a.app_id = app_id;
  a.title = title;
}

std::optional<FakeFxPlatform::App> FakeFxPlatform::app(const std::string& slug) const {
  std::lock_guard lock(mu_);
  auto it = apps_.find(slug);
  if (it == apps_.end()) return std::nullopt;
  return it->second;
}

void FakeFxPlatform::set_status(const std::string& slug, nlohmann::json builds,
                                nlohmann::json deployments) {
  std::lock_guard lock(mu_);
  // Throws std::out_of_range for an unknown slug, so the app has to be added or created first.
  App& a = apps_.at(slug);
  a.builds = std::move(builds);
  a.deployments = std::move(deployments);
}

void FakeFxPlatform::script(Doc doc, FakeReply reply) {
  std::lock_guard lock(mu_);
  // Replies for one kind queue up and are used in order, one per document.
  scripted_[doc].push_back(std::move(reply));
}

void FakeFxPlatform::set_push_pause(std::chrono::milliseconds pause) {
  std::lock_guard lock(mu_);
  push_pause_ = pause;
}

std::vector<FakeFxPlatform::Exchange> FakeFxPlatform::exchanges() const {
  std::lock_guard lock(mu_);
  return exchanges_;
}

std::vector<FakeFxPlatform::Doc> FakeFxPlatform::documents() const {
  std::vector<Doc> out;
  // exchanges() locks and returns a copy; locking here as well would deadlock.
  for (const Exchange& e : exchanges()) out.push_back(e.doc);
  return out;
}

std::vector<RecordedRequest> FakeFxPlatform::requests() const { return server_->requests(); }

std::vector<RecordedRequest> FakeFxPlatform::git_requests() const {
  std::vector<RecordedRequest> out;
  for (RecordedRequest& r : server_->requests()) {
    if (r.target.starts_with("/GIT/")) out.push_back(std::move(r));
  }
  return out;
}

std::optional<FakeReply> FakeFxPlatform::respond(const RecordedRequest& req) {
  if (req.target == "/graphql" && req.method == "POST") return graphql(req);
  if (req.target.starts_with("/GIT/")) return git(req);
  return FakeReply::with_body(404, "not found", "text/plain");
}

FakeReply FakeFxPlatform::graphql(const RecordedRequest& req) {
  Exchange ex;
  ex.body = req.body;
  ex.authorization = req.header("Authorization");
  // Parsing without exceptions: a malformed body gives a discarded value, the query stays empty,
  // and the document counts as Other.
  nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
  if (body.is_object()) {
    if (body.contains("query") && body["query"].is_string()) ex.query = body["query"];
    if (body.contains("variables")) ex.variables = body["variables"];
  }
  ex.doc = classify(ex.query);
  std::lock_guard lock(mu_);
  // Recorded before any answer is chosen, so scripted and unauthorized exchanges show up too.
  exchanges_.push_back(ex);
  // Scripted replies come before the token check and leave apps_ untouched: a scripted Create
  // reply creates no app.
  if (auto it = scripted_.find(ex.doc); it != scripted_.end() && !it->second.empty()) {
    FakeReply r = std::move(it->second.front());
    it->second.pop_front();
    return r;
  }
  // A missing header is an empty optional, which differs from every string and so also gets the
  // 401.
  if (ex.authorization != "Bearer " + token_) return json_reply(401, errors_body("Unauthorized"));
  const nlohmann::json& v = ex.variables;
  switch (ex.doc) {
    case Doc::Me:
      return json_reply(200, {{"data", {{"me", {{"username", username_}}}}}});
    case Doc::Lookup:
    case Doc::Status: {
      const std::string slug = v.value("slug", "");
      auto it = apps_.find(slug);
      // An unknown app is a null result with status 200, not an error.
      if (it == apps_.end()) return json_reply(200, {{"data", {{"app", nullptr}}}});
      nlohmann::json node = {{"app_id", it->second.app_id}};
      if (ex.doc == Doc::Status) {
        node = {{"builds", it->second.builds}, {"deployments", it->second.deployments}};
      }
      return json_reply(200, {{"data", {{"app", node}}}});
    }
    case Doc::Create: {
      const nlohmann::json& app = v.at("app");
      const std::string slug = app.value("slug", "");
      if (apps_.contains(slug)) {
        return json_reply(200, errors_body(fmt::format("an app with slug {} exists", slug)));
      }
      // Runs git with mu_ still held, so other requests wait, and two creations of one slug cannot
      // both pass the check above.
      init_repository(slug);
      App& a = apps_[slug];
      a.slug = slug;
      a.title = app.value("title", "");
      a.app_id = fmt::format("app-{}", next_id_++);
      return json_reply(200, {{"data", {{"createOneApp", {{"app_id", a.app_id}}}}}});
    }
    case Doc::Update: {
      const nlohmann::json& input = v.at("input");
      const std::string id = input.value("id", "");
      // The table is keyed by slug but the document names the app by id, hence the scan.
      for (auto& [slug, a] : apps_) {
        if (a.app_id != id) continue;
        const nlohmann::json& app = input.at("app");
        if (app.contains("title")) a.title = app["title"];
        if (app.contains("environment_variables")) {
          // The list sent replaces the old one whole: an app with A and B that is sent only C
          // keeps only C. Without the field the variables stay as they were.
          a.environment_variables.clear();
          for (const auto& e : app["environment_variables"]) {
            a.environment_variables.emplace_back(e.at("key"), e.at("value"));
          }
        }
        return json_reply(200, {{"data", {{"updateOneApp", {{"app_id", a.app_id}}}}}});
      }
      return json_reply(200, errors_body("no app with id " + id));
    }
    case Doc::Other:
      break;
  }
  return json_reply(400, errors_body("unknown document"));
}

FakeReply FakeFxPlatform::git(const RecordedRequest& req) {
  if (req.header("Authorization") != "Bearer " + token_) {
    return FakeReply::with_body(401, "unauthorized", "text/plain",
                                {{"WWW-Authenticate", "Basic realm=\"fx\""}});
  }
  // Drops the five characters of "/GIT/". For "/GIT/demo/info/refs?service=git-receive-pack" the
  // query becomes "service=git-receive-pack", the slug "demo" and rest "/info/refs".
  std::string path = req.target.substr(5);
  std::string query;
  if (size_t q = path.find('?'); q != std::string::npos) {
    query = path.substr(q + 1);
    path.resize(q);
  }
  const size_t slash = path.find('/');
  const std::string slug = percent_decode(path.substr(0, slash));
  const std::string rest = slash == std::string::npos ? "" : path.substr(slash);
  std::chrono::milliseconds pause{0};
  {
    std::lock_guard lock(mu_);
    if (!apps_.contains(slug)) return FakeReply::with_body(404, "no such app", "text/plain");
    // Only the pack upload itself is paused; the ref advertisement that precedes it in a push is
    // not.
    if (rest == "/git-receive-pack") pause = push_pause_;
  }
  if (pause.count() > 0) {
    std::unique_lock lock(mu_);
    // Waiting releases mu_, so other requests go on during the pause. When stop() ends the wait
    // early, the request still continues below.
    stop_cv_.wait_for(lock, pause, [&] { return stopping_; });
  }

  platform::ProcessSpec spec;
  spec.argv = {"git", "http-backend"};
  // The tests set trace variables to catch the client's git leaking them; the platform's own git
  // stays quiet.
  for (const char* name : {"GIT_TRACE", "GIT_TRACE_CURL", "GIT_TRACE_PACKET", "GIT_CURL_VERBOSE"}) {
    spec.environment.unset(name);
  }
  // Together, root and PATH_INFO give the path of repository(slug): "demo" with "/info/refs"
  // becomes "/demo.git/info/refs". GIT_HTTP_EXPORT_ALL spares each repository the export marker
  // file, and REMOTE_USER matters because http-backend by default takes pushes only from an
  // authenticated user.
  spec.environment.set("GIT_PROJECT_ROOT", repos_root_.string())
      .set("GIT_HTTP_EXPORT_ALL", "1")
      .set("PATH_INFO", "/" + slug + ".git" + rest)
      .set("QUERY_STRING", query)
      .set("REQUEST_METHOD", req.method)
      .set("CONTENT_TYPE", req.header("Content-Type").value_or(""))
      .set("CONTENT_LENGTH", std::to_string(req.body.size()))
      .set("REMOTE_USER", username_)
      .set("REMOTE_ADDR", "127.0.0.1");
  // git may compress a request body; http-backend inflates it only when told the encoding here.
  if (auto enc = req.header("Content-Encoding"))
    spec.environment.set("HTTP_CONTENT_ENCODING", *enc);
  // Carries the client's wish for a newer wire protocol; unset, git falls back to the original
  // one.
  if (auto proto = req.header("Git-Protocol")) spec.environment.set("GIT_PROTOCOL", *proto);
  spec.input = req.body;
  spec.stdout_limit = 256 * 1024 * 1024;
  platform::WaitLimits limits;
  limits.timeout = std::chrono::seconds(60);
  auto r = platform::run_process(spec, children_, limits);
  if (!r || !r->succeeded()) {
    // The text is git's stderr if it ran and failed, or the runner's own message if there was no
    // result.
    return FakeReply::with_body(500, r ? r->err.bytes : r.error().message, "text/plain");
  }
  return cgi_reply(r->out.bytes);
}

}  // namespace kestrin::fakes
