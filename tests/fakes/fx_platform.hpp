// A stand-in for the self-hosted deployment platform on one loopback port: its GraphQL endpoint
// (POST /graphql) answers the documents the client sends (me, app lookup by slug, app creation,
// app update, app status) from a small in-memory app table, and its git endpoint (/GIT/{slug}/...)
// runs the real `git http-backend` as CGI on one bare repository per app under `repos_root`, so
// what the client pushed can be cloned and checked. Both endpoints want "Authorization: Bearer
// {token}": GraphQL answers 401 with an errors body without it, git 401 with a Basic challenge.
//
// Every GraphQL exchange is recorded in order (its document kind, query, variables and
// authorization header); the HTTP requests of both endpoints stay readable through requests().
// A reply can be scripted for the next document of a kind, and a pause put before each push's
// pack upload so that a test can look at the running git processes.
//
// Safe from any thread; the responder runs on the server's connection threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_http_server.hpp"
#include "platform/process.hpp"

namespace kestrin::fakes {

class FakeFxPlatform {
 public:
  enum class Doc { Me, Lookup, Create, Update, Status, Other };

  struct Exchange {
    Doc doc = Doc::Other;
    std::string body;  // the request body as sent
    std::string query;
    nlohmann::json variables;
    std::optional<std::string> authorization;
  };

  struct App {
    std::string app_id;
    std::string slug;
    std::string title;
    std::vector<std::pair<std::string, std::string>> environment_variables;
    nlohmann::json builds = nlohmann::json::array();
    nlohmann::json deployments = nlohmann::json::array();
  };

  FakeFxPlatform(std::filesystem::path repos_root, std::string token, std::string username);
  ~FakeFxPlatform();
  FakeFxPlatform(const FakeFxPlatform&) = delete;
  FakeFxPlatform& operator=(const FakeFxPlatform&) = delete;

  // "http://127.0.0.1:<port>": the base address of both endpoints.
  std::string base_url() const;

  // An app the platform knows already, with its bare repository.
  void add_app(const std::string& slug, const std::string& app_id, const std::string& title = "");
  std::optional<App> app(const std::string& slug) const;
  void set_status(const std::string& slug, nlohmann::json builds, nlohmann::json deployments);
  std::filesystem::path repository(const std::string& slug) const;

  // The next document of `doc` gets `reply` instead of the platform's own answer.
  void script(Doc doc, FakeReply reply);
  // Paused before answering each pack upload of a push.
  void set_push_pause(std::chrono::milliseconds pause);

  std::vector<Exchange> exchanges() const;
  std::vector<Doc> documents() const;
  std::vector<RecordedRequest> requests() const;
  // Requests to the git endpoint.
  std::vector<RecordedRequest> git_requests() const;

  void stop();

 private:
  std::optional<FakeReply> respond(const RecordedRequest& req);
  FakeReply graphql(const RecordedRequest& req);
  FakeReply git(const RecordedRequest& req);
  void init_repository(const std::string& slug) const;

  const std::filesystem::path repos_root_;
  const std::string token_;
  const std::string username_;
  mutable platform::ChildRegistry children_;
  mutable std::mutex mu_;
  std::map<std::string, App> apps_;  // by slug; guarded by mu_
  std::map<Doc, std::deque<FakeReply>> scripted_;
  std::vector<Exchange> exchanges_;
  std::chrono::milliseconds push_pause_{0};
  bool stopping_ = false;
  std::condition_variable stop_cv_;
  int next_id_ = 1;
  // Declared last: stopped (its threads joined) before the state its responder uses goes away.
  std::unique_ptr<FakeHttpServer> server_;
};

}  // namespace kestrin::fakes
