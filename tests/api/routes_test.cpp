#include "api/routes.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "backend_fixture.hpp"
#include "support/http_client.hpp"

namespace kestrin::api {
namespace {

using kestrin::test::request;

// A concrete request path for a route pattern.
std::string concrete(std::string_view pattern) {
  std::string out;
  size_t i = 0;
  while (i < pattern.size()) {
    if (pattern[i] == '{') {
      size_t close = pattern.find('}', i);
      std::string_view name = pattern.substr(i + 1, close - i - 1);
      out += name.starts_with('*') ? "v1/traces" : "id-" + std::string(name);
      i = close + 1;
    } else {
      out += pattern[i++];
    }
  }
  return out;
}

TEST(RouteTable, HasEveryPairOnce) {
  std::map<std::string, int> per_method;
  std::set<std::string_view> paths;
  std::set<std::pair<std::string_view, std::string_view>> pairs;
  for (const RouteEntry& r : route_table()) {
    ++per_method[std::string(r.method)];
    paths.insert(r.path);
    EXPECT_TRUE(pairs.insert({r.method, r.path}).second) << r.method << " " << r.path;
  }
  EXPECT_EQ(route_table().size(), 76u);
  EXPECT_EQ(paths.size(), 61u);
  std::map<std::string, int> want = {{"GET", 36},  {"POST", 24}, {"DELETE", 10},
                                     {"PATCH", 3}, {"PUT", 2},   {"*", 1}};
  EXPECT_EQ(per_method, want);
}

// What the HTTP API page and the route table disagree on: a route without an entry ("### `METHOD
// PATH`"), and an entry heading that names no route of the table.
std::vector<std::string> route_doc_mismatches(const std::string& page) {
  std::set<std::string> table, entries;
  for (const RouteEntry& r : route_table()) table.insert(fmt::format("{} {}", r.method, r.path));
  std::vector<std::string> out;
  std::istringstream lines(page);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("### `") || !line.ends_with('`') || line.size() < 6) continue;
    const std::string entry = line.substr(5, line.size() - 6);
    if (!table.contains(entry)) out.push_back("an entry names no route: " + entry);
    entries.insert(entry);
  }
  for (const std::string& route : table) {
    if (!entries.contains(route)) out.push_back("no entry for " + route);
  }
  return out;
}

// What the OpenAPI document and the route table disagree on: a route without its operations (a row
// of every method has one for each of GET, PUT, POST, DELETE and PATCH; "{*rest}" is written
// "{rest}"), and an operation of no route.
std::vector<std::string> openapi_mismatches(const nlohmann::json& doc) {
  std::set<std::string> table, operations;
  for (const RouteEntry& r : route_table()) {
    std::string path(r.path);
    if (auto star = path.find("{*"); star != std::string::npos) path.erase(star + 1, 1);
    if (r.method != "*") {
      table.insert(fmt::format("{} {}", r.method, path));
      continue;
    }
    for (const char* m : {"GET", "PUT", "POST", "DELETE", "PATCH"}) {
      table.insert(fmt::format("{} {}", m, path));
    }
  }
  std::vector<std::string> out;
  if (doc.contains("paths") && doc["paths"].is_object()) {
    for (const auto& [path, methods] : doc["paths"].items()) {
      for (const auto& [method, op] : methods.items()) {
        std::string upper = method;
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        const std::string operation = upper + " " + path;
        if (!table.contains(operation)) out.push_back("an operation of no route: " + operation);
        operations.insert(operation);
      }
    }
  }
  for (const std::string& route : table) {
    if (!operations.contains(route)) out.push_back("no operation for " + route);
  }
  return out;
}

std::string source_file(std::string_view name) {
  std::ifstream file(std::string(KESTRIN_SOURCE_DIR) + "/" + std::string(name));
  EXPECT_TRUE(file) << name;
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// The page a client of the API is made from has an entry for each route and none for a route that
// is not there; the check meets a removed entry and one of a route the table lacks.
TEST(RouteDocs, TheHttpApiPageHasAnEntryForEveryRouteAndNoOther) {
  const std::string page = source_file("docs/http-api.md");
  EXPECT_EQ(route_doc_mismatches(page), std::vector<std::string>{});

  const std::string entry = "### `DELETE /api/research-sessions/{session_id}`\n";
  ASSERT_NE(page.find(entry), std::string::npos);
  std::string without = page;
  without.erase(without.find(entry), entry.size());
  EXPECT_EQ(route_doc_mismatches(without),
            std::vector<std::string>{"no entry for DELETE /api/research-sessions/{session_id}"});
  EXPECT_EQ(
      route_doc_mismatches(page + "\n### `GET /api/research-sessions/{id}/log`\n"),
      std::vector<std::string>{"an entry names no route: GET /api/research-sessions/{id}/log"});
}

// The OpenAPI document beside the page (scripts/write-openapi.py writes it from the page) has the
// operations of every route and of none other; the check meets a removed and an added operation.
TEST(RouteDocs, TheOpenApiDocumentHasTheOperationsOfEveryRouteAndNoOther) {
  const auto doc = nlohmann::json::parse(source_file("docs/openapi.json"), nullptr, false);
  ASSERT_TRUE(doc.is_object());
  EXPECT_EQ(doc.value("openapi", ""), "3.0.3");
  EXPECT_EQ(openapi_mismatches(doc), std::vector<std::string>{});

  auto without = doc;
  without["paths"]["/otelproxy/{path}"].erase("patch");
  EXPECT_EQ(openapi_mismatches(without),
            std::vector<std::string>{"no operation for PATCH /otelproxy/{path}"});
  auto with = doc;
  with["paths"]["/api/research-sessions/{session_id}"]["put"] = nlohmann::json::object();
  EXPECT_EQ(openapi_mismatches(with),
            std::vector<std::string>{
                "an operation of no route: PUT /api/research-sessions/{session_id}"});
}

class RoutesTest : public BackendTest {
 protected:
  void SetUp() override { start(); }
};

// Every pair through a real client: it reaches its own handler (or the not-implemented answer),
// GET routes answer HEAD alike, and every path refuses a method it lacks with 405 and Allow.
TEST_F(RoutesTest, EveryPairReachesItsHandler) {
  std::map<std::string_view, std::vector<std::string_view>> methods_of;
  for (const RouteEntry& r : route_table()) {
    SCOPED_TRACE(std::string(r.method) + " " + std::string(r.path));
    methods_of[r.path].push_back(r.method);
    std::string method = r.method == "*" ? "PUT" : std::string(r.method);
    std::string path = concrete(r.path);
    auto reply = request(port(), method, path);
    if (r.name == "health_handler") {
      EXPECT_EQ(reply.status, 200);
      EXPECT_EQ(reply.body, R"({"service":"kestrin-http","status":"ok"})");
      EXPECT_EQ(reply.header("content-type"), "application/json");
    } else if (r.name == "ws_handler") {
      EXPECT_EQ(reply.status, 400);  // a plain GET without the upgrade headers
      EXPECT_EQ(reply.body, "Connection header did not include 'upgrade'");
    } else if (r.name == "acknowledge_preview_ready") {
      EXPECT_EQ(reply.status, 200);
      EXPECT_EQ(reply.body, R"({"status":"ok"})");
    } else if (r.name == "otel_proxy") {
      EXPECT_EQ(reply.status, 502);  // no collector configured: no outbound call
      EXPECT_EQ(reply.body, "");
    } else if (r.handler == &not_implemented) {
      EXPECT_EQ(reply.status, 501);
      EXPECT_EQ(reply.body, R"({"error":"Not implemented"})");
    } else {
      // A wired handler answers for itself (here without a body or identity); what matters is
      // that the router handed the request over instead of answering it. The router's own 404
      // has no body; a handler's (a missing credential, an unknown artifact) says what is missing.
      EXPECT_NE(reply.status, 0);
      if (reply.status == 404) {
        EXPECT_NE(reply.body, "");
      }
      EXPECT_NE(reply.status, 405);
      EXPECT_NE(reply.status, 501);
    }
    if (r.method == "GET" && r.name != "ws_handler") {  // /ws refuses HEAD: see its own test
      auto head = request(port(), "HEAD", path);
      EXPECT_EQ(head.status, reply.status);
      EXPECT_EQ(head.body, "");
      // A 204 carries no Content-Length at all.
      EXPECT_EQ(head.header("content-length"),
                reply.status == 204
                    ? std::nullopt
                    : std::optional<std::string>(std::to_string(reply.body.size())));
    }
  }
  for (const auto& [path, methods] : methods_of) {
    if (methods[0] == "*") continue;
    SCOPED_TRACE(std::string(path));
    std::string absent;
    for (std::string_view m : {"PUT", "PATCH", "POST", "DELETE"}) {
      if (std::find(methods.begin(), methods.end(), m) == methods.end()) {
        absent = m;
        break;
      }
    }
    auto reply = request(port(), absent, concrete(path));
    EXPECT_EQ(reply.status, 405);
    std::string allow;
    for (std::string_view m : methods) {
      allow += (allow.empty() ? "" : ",") + std::string(m) + (m == "GET" ? ",HEAD" : "");
    }
    EXPECT_EQ(reply.header("allow"), allow);
  }
}

TEST_F(RoutesTest, PreflightAndUnknownPaths) {
  auto pre = request(port(), "OPTIONS", "/api/research-sessions",
                     {{"Origin", "http://somewhere"}, {"Access-Control-Request-Method", "POST"}});
  EXPECT_EQ(pre.status, 200);
  EXPECT_EQ(pre.header("access-control-allow-methods"), "POST");
  EXPECT_FALSE(pre.header("access-control-allow-origin"));  // not a configured origin
  EXPECT_EQ(request(port(), "GET", "/api/nothing-here").status, 404);
  EXPECT_EQ(request(port(), "GET", "/api/research-sessions/").status, 404);
}

// The preview's ready notice is acknowledged whatever project it names and whatever it sends.
TEST_F(RoutesTest, PreviewReadyNoticeIsAcknowledgedForAnyProject) {
  for (std::string_view target : {"/api/projects/never-made/flarn-ready?reload_hash=0f1e",
                                  "/api/projects/p1/flarn-ready?x=1&reload_hash="}) {
    SCOPED_TRACE(std::string(target));
    auto reply = request(port(), "POST", target, {{"Content-Type", "text/plain"}}, "anything");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"status":"ok"})");
    EXPECT_EQ(reply.header("content-type"), "application/json");
  }
}

TEST_F(RoutesTest, OversizedBodyIsRefusedBeforeAnyHandler) {
  auto reply = kestrin::test::raw_request(
      port(),
      "POST /api/research-sessions/s1/message HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Content-Type: application/json\r\nContent-Length: 838860801\r\n\r\n");
  EXPECT_EQ(reply.status, 413);
}

}  // namespace
}  // namespace kestrin::api
