/*
 * Exercises a route that forwards parameters to an identity server as a form and hands the answer
 * back as JSON. Most tests post a url and params through the running backend, then compare the
 * reply with what a fake server was scripted to say and what it recorded. An upstream answer, even
 * one with an error status, comes back as 200 with a data member, while bad params and network
 * failures come back as 500 with an error member.
 */
#include "handlers/keycloak_proxy.hpp"

#include <fmt/format.h>

#include "fakes/fake_identity_server.hpp"
#include "fakes/fake_proxy.hpp"
#include "routes_fixture.hpp"
#include "support/proxy_environment.hpp"

namespace kestrin::handlers {
namespace {

class KeycloakProxyRoute : public RoutesTest {
 protected:
  // An empty url stands for the fake server's token address, so only tests that need another
  // target pass one.
  kestrin::test::HttpReply proxy(const nlohmann::json& params, std::string url = "") {
    nlohmann::json body = {{"url", url.empty() ? idp_.token_url() : url}, {"params", params}};
    return send("POST", "/auth/keycloak-proxy", body.dump());
  }
  fakes::FakeIdentityServer idp_;
};

TEST_F(KeycloakProxyRoute, PostsTheStringParamsAsAForm) {
  idp_.answer(200, R"({"access_token":"t"})");
  // Only string values reach the form: the number n and the object o are left out without failing
  // the call.
  auto r = proxy({{"a", "x y"}, {"n", 5}, {"s", "*-._~\xC3\xA9&="}, {"o", {{"k", "v"}}}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"data":{"access_token":"t"}})");
  auto sent = idp_.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].target, "/token");
  EXPECT_EQ(sent[0].header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(sent[0].header("authorization"), std::nullopt);
  EXPECT_EQ(sent[0].header("cookie"), std::nullopt);
  // The space becomes + and *-._ stay as they are, while ~ becomes %7E and the two UTF-8 bytes
  // become %C3%A9. The & and = of the value become %26 and %3D, so they cannot be taken for form
  // separators.
  EXPECT_EQ(sent[0].body, "a=x+y&s=*-._%7E%C3%A9%26%3D");

  idp_.answer(200, "{}");
  EXPECT_EQ(proxy(nlohmann::json::object()).status, 200);
  EXPECT_EQ(idp_.requests().back().body, "");
}

TEST_F(KeycloakProxyRoute, AnswersAreWrappedWhateverTheirStatus) {
  struct Case {
    int status;
    std::string body;
    std::string content_type;
    std::string data;
  };
  // A body that parses is written out anew, so keys come back sorted (b before error) and trailing
  // blanks vanish. One that does not parse gives way to an error object with the upstream status.
  // The last body is valid JSON, but at 1,048,587 bytes (2^20 + 10 blanks and a digit) it is
  // expected to be answered like a broken one.
  const Case cases[] = {
      {401, R"({"error":"invalid_grant","b":1})", "application/json",
       R"({"b":1,"error":"invalid_grant"})"},
      {200, "[1,\"two\"]", "application/json", "[1,\"two\"]"},
      {200, "\"text\"  \n", "application/json", "\"text\""},
      {200, "", "application/json", R"({"error":"Failed to parse response","status_code":200})"},
      {502, "<html><body>bad gateway</body></html>", "text/html",
       R"({"error":"Failed to parse response","status_code":502})"},
      {200, "{} trailing", "application/json",
       R"({"error":"Failed to parse response","status_code":200})"},
      {200, std::string((1 << 20) + 10, ' ') + "1", "application/json",
       R"({"error":"Failed to parse response","status_code":200})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 40));
    idp_.answer(c.status, c.body, c.content_type);
    auto r = proxy({{"grant_type", "password"}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"data":)" + c.data + "}");
  }
}

// An answer that came through a proxy and is no JSON says what it was and names the proxy; the
// status and the error stay as they are.
TEST_F(KeycloakProxyRoute, AnErrorPageOfTheProxyIsToldByItsTitle) {
  fakes::FakeProxy proxy(fakes::FakeProxy::Refusal::BadGatewayPage);
  kestrin::test::ProxyEnvironment env({{"http_proxy", proxy.url()}});
  // The local fake hides the fixture's method of the same name, hence this->. The .test domain is
  // reserved, so the answer has to come from the proxy and not from a real host.
  auto r = this->proxy({{"a", "b"}}, "http://idp.example.test/token");
  EXPECT_EQ(r.status, 200);
  nlohmann::json want = {
      {"error", "Failed to parse response"},
      {"status_code", 502},
      {"detail", fmt::format("502 Bad Gateway, an HTML page titled \"{}\" (through the proxy {} "
                             "(http_proxy))",
                             fakes::FakeProxy::kBadGatewayTitle, proxy.url())}};
  EXPECT_EQ(parse(r)["data"], want) << r.body;
}

TEST_F(KeycloakProxyRoute, RefusalsAndFailures) {
  for (nlohmann::json params :
       {nlohmann::json::array({"a"}), nlohmann::json("a"), nlohmann::json(nullptr)}) {
    auto r = proxy(params);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, R"({"error":"Serialization error: Params must be an object"})");
  }
  EXPECT_TRUE(idp_.requests().empty());

  struct Case {
    std::string name;
    // Called inside the loop, so redirects are queued just before the request that is meant to
    // meet them.
    std::function<std::string()> url;  // scripts the fake and gives the address
  };
  const Case cases[] = {
      {"not absolute", [] { return std::string("token"); }},
      {"not http", [] { return std::string("file:///etc/passwd"); }},
      {"refused", [] { return std::string("http://127.0.0.1:1/token"); }},
      {"redirect to another scheme",
       [&] {
         idp_.redirect(302, "file:///etc/passwd");
         return idp_.token_url();
       }},
      {"too many redirects",
       [&] {
         // Six hops back to the same address are expected to pass the limit; the single hop at the
         // end of this test stays within it.
         for (int i = 0; i < 6; ++i) idp_.redirect(307, idp_.token_url());
         return idp_.token_url();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = proxy({{"a", "b"}}, c.url());
    EXPECT_EQ(r.status, 500);
    EXPECT_TRUE(parse(r)["error"].get<std::string>().starts_with("Network error: Request failed: "))
        << r.body;
  }

  // Redirects within the limit are followed to the answer.
  idp_.redirect(307, idp_.token_url());
  idp_.answer(200, R"({"ok":true})");
  auto r = proxy({{"a", "b"}});
  EXPECT_EQ(r.body, R"({"data":{"ok":true}})");
}

TEST(KeycloakProxy, AnAnswerPastTheTimeLimitIsANetworkError) {
  fakes::FakeIdentityServer idp;
  idp.stall();
  keycloak_proxy::ProxySettings settings;
  settings.timeout = std::chrono::milliseconds(300);
  auto r = keycloak_proxy::post_form(idp.token_url(), {{"a", "b"}}, settings);
  // Released before the assertions, because a failing ASSERT leaves the test at once and would
  // skip this call.
  idp.release_stalls();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, auth::AuthError::Kind::NetworkError);
  EXPECT_TRUE(r.error().message.starts_with("Request failed: ")) << r.error().message;
}

}  // namespace
}  // namespace kestrin::handlers
