/*
 * Checks which handler the router picks for a method and path, what it reports when none fits,
 * which registrations it refuses, and how a query string is split. Each sample handler answers
 * with its own label, so running the matched endpoint shows which route won.
 */
#include "http_server/router.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace kestrin::http_server {
namespace {

Handler named(std::string name) {
  return [name](Request&) { return Response::text(200, name); };
}

// Call this for a Found match only: the endpoint is used without a check.
std::string run(const RouteMatch& m) {
  Request req;
  return m.endpoint->handler(req).body;
}

// The routes overlap on purpose: after research-projects, the word "artifacts" can be a literal
// segment or the value of {project_id}, so the matcher must be able to go back and try the other
// branch.
Router sample_router() {
  Router r;
  r.add("GET", "/api/research-projects/{project_id}", named("project"));
  r.add("GET", "/api/research-projects/{project_id}/artifacts", named("artifacts"));
  r.add("GET", "/api/research-projects/artifacts/{artifact_id}/deployment", named("deployment"));
  r.add("GET", "/api/research-sessions", named("list"));
  r.add("POST", "/api/research-sessions", named("create"));
  r.add("GET", "/health", named("health"));
  r.add(kAnyMethod, "/otelproxy/{*path}", named("proxy"));
  return r;
}

TEST(Router, MatchesPathsAndMethods) {
  Router r = sample_router();
  struct Case {
    std::string method, path;
    RouteMatch::Kind kind;
    std::string handler;  // for Found
    std::vector<std::pair<std::string, std::string>> params;
  };
  using K = RouteMatch::Kind;
  // A {*path} parameter takes the rest of the path with its slashes, needs at least one character,
  // and leaves "%2F" encoded. Letter case and a trailing slash both count in a path.
  // MethodNotAllowed means the path is known but not for that method.
  const Case cases[] = {
      {"GET",
       "/api/research-projects/artifacts/A1/deployment",
       K::Found,
       "deployment",
       {{"artifact_id", "A1"}}},
      {"GET", "/api/research-projects/P1/artifacts", K::Found, "artifacts", {{"project_id", "P1"}}},
      // The literal branch leads nowhere, so the parameter branch takes the segment.
      {"GET",
       "/api/research-projects/artifacts",
       K::Found,
       "project",
       {{"project_id", "artifacts"}}},
      {"GET", "/api/research-sessions", K::Found, "list", {}},
      {"POST", "/api/research-sessions", K::Found, "create", {}},
      {"GET", "/api/research-sessions/", K::NotFound, "", {}},
      {"GET", "/API/research-sessions", K::NotFound, "", {}},
      {"GET", "/api/nothing-here", K::NotFound, "", {}},
      {"GET", "/api/research-projects/", K::NotFound, "", {}},  // empty parameter
      {"PUT", "/api/research-sessions", K::MethodNotAllowed, "", {}},
      {"PUT", "/otelproxy/v1/traces", K::Found, "proxy", {{"path", "v1/traces"}}},
      {"GET", "/otelproxy/a/b%2Fc", K::Found, "proxy", {{"path", "a/b%2Fc"}}},
      {"GET", "/otelproxy/", K::NotFound, "", {}},
      {"HEAD", "/health", K::Found, "health", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    RouteMatch m = r.match(c.method, c.path);
    ASSERT_EQ(m.kind, c.kind);
    if (c.kind == K::Found) {
      EXPECT_EQ(run(m), c.handler);
      EXPECT_EQ(m.params, c.params);
    }
  }
}

TEST(Router, AllowListsMethodsWithHeadAfterGet) {
  Router r = sample_router();
  EXPECT_EQ(r.match("DELETE", "/health").allow, "GET,HEAD");
  // HEAD is never registered here; it is listed because GET is, and POST follows it.
  EXPECT_EQ(r.match("PUT", "/api/research-sessions").allow, "GET,HEAD,POST");
  RouteMatch head = r.match("HEAD", "/api/research-sessions");
  EXPECT_TRUE(head.head_from_get);
  EXPECT_FALSE(r.match("GET", "/api/research-sessions").head_from_get);
}

// In order, the refused ones repeat a method and pattern, give another name to a parameter in the
// same position, put a segment after a catch-all, and lack the leading slash.
TEST(Router, RefusesConflictingRegistrations) {
  Router r;
  r.add("GET", "/a/{id}", named("a"));
  EXPECT_THROW(r.add("GET", "/a/{id}", named("again")), std::logic_error);
  EXPECT_THROW(r.add("GET", "/a/{other}/b", named("b")), std::logic_error);
  EXPECT_THROW(r.add("GET", "/x/{*rest}/y", named("c")), std::logic_error);
  EXPECT_THROW(r.add("GET", "no-slash", named("d")), std::logic_error);
  r.add("POST", "/a/{id}", named("post"));  // a second method joins the route
  // Still one route: the refused calls added none to the count, and GET and POST share a pattern.
  EXPECT_EQ(r.route_count(), 1u);
}

TEST(Query, DecodesFormPairsInOrder) {
  // The empty pair between "&&" is skipped, "flag" without '=' gets an empty value, and "%zz" is
  // no valid escape, so it stays as written. Both values of "a" are kept.
  auto q = parse_query("a=1&b=x+y&a=%2F2&&flag&c=%zz");
  std::vector<std::pair<std::string, std::string>> want = {
      {"a", "1"}, {"b", "x y"}, {"a", "/2"}, {"flag", ""}, {"c", "%zz"}};
  EXPECT_EQ(q, want);
}

}  // namespace
}  // namespace kestrin::http_server
