// One GraphQL exchange with the platform: the request as it goes out, and how each kind of reply
// body (whatever its status) becomes the data or a failure.
#include "fx_client/graphql.hpp"

#include <gtest/gtest.h>

#include "fakes/fake_http_server.hpp"
#include "fx_client/test_client.hpp"
#include "support/assert_ok.hpp"

namespace kestrin::fx_client {
namespace {

using fakes::FakeHttpServer;
using fakes::FakeReply;

std::expected<MeData, FxClientError> me(const FxClient& client) {
  return execute_graphql<MeData>(client, kMeDocument, nlohmann::ordered_json::object());
}

TEST(ExecuteGraphql, PostsTheDocumentWithTheBearerTokenAndTheCompactBody) {
  FakeHttpServer server;
  server.push(FakeReply::with_body(200, R"({"data":{"me":{"username":"Ada L"}}})"));
  auto data = me(test::client_for(server.base_url(), "tok-123"));
  ASSERT_OK(data);
  EXPECT_EQ(data->me.username, "Ada L");

  ASSERT_EQ(server.request_count(), 1u);
  const auto req = server.requests()[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/graphql");
  EXPECT_EQ(req.header("Authorization"), "Bearer tok-123");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(req.header("User-Agent"), std::nullopt);
  EXPECT_EQ(req.body, R"({"query":"query { me { username } }","variables":{}})");
}

TEST(ExecuteGraphql, TheBodyDecidesWhateverTheStatus) {
  struct Case {
    int status;
    const char* body;
    std::optional<FxClientError::Kind> kind;  // none: success
    const char* graphql_text;
  };
  using K = FxClientError::Kind;
  const Case cases[] = {
      {500, R"({"errors":[{"message":"a"},{"message":"b"}]})", K::GraphQl, "a; b"},
      {200, R"({"data":{"me":{"username":"x"}},"errors":[]})", K::GraphQl, ""},
      {200, R"({"data":{"me":{"username":"x"}},"errors":[{"message":"m"}]})", K::GraphQl, "m"},
      {200, R"({"data":null})", K::GraphQl, "no data in response"},
      {200, R"({})", K::GraphQl, "no data in response"},
      {401, R"({"errors":[{"message":"Unauthorized","extensions":{"code":401}}]})", K::GraphQl,
       "Unauthorized"},
      {200, R"({"data":{"me":null}})", K::Http, ""},
      {200, R"({"data":{"me":{"username":7}}})", K::Http, ""},
      {200, R"({"errors":[{"locations":[]}]})", K::Http, ""},
      {200, R"({"data":{"me":{"username":"x","username":"y"}}})", K::Http, ""},
      {200, R"([])", K::Http, ""},
      {502, "<html>Bad Gateway</html>", K::Http, ""},
      {200, "", K::Http, ""},
      {200, R"({"data":{"me":{"username":"x","id":1}},"extensions":{}})", std::nullopt, ""},
      {404, R"({"data":{"me":{"username":"x"}},"errors":null})", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    FakeHttpServer server;
    server.push(FakeReply::with_body(c.status, c.body, "application/json"));
    auto data = me(test::client_for(server.base_url()));
    if (!c.kind) {
      EXPECT_TRUE(data.has_value()) << c.body;
      continue;
    }
    ASSERT_FALSE(data) << c.body;
    EXPECT_EQ(data.error().kind, *c.kind) << c.body;
    const std::string text = data.error().display();
    if (*c.kind == K::GraphQl) {
      EXPECT_EQ(text, std::string("GraphQL error: ") + c.graphql_text);
    } else {
      EXPECT_TRUE(text.starts_with("HTTP error: ")) << text;
    }
    EXPECT_EQ(server.request_count(), 1u) << "never retried: " << c.body;
  }
}

// An error page in place of the platform's answer (a front server's, a proxy's) is told by its
// status and title, never by its markup.
TEST(ExecuteGraphql, AnErrorPageIsToldByItsStatusAndTitle) {
  FakeHttpServer server;
  server.push(FakeReply::with_body(
      502, "<!DOCTYPE html><html><head><title>502 Bad Gateway</title><style>h1{}</style>",
      "text/html"));
  auto data = me(test::client_for(server.base_url()));
  ASSERT_FALSE(data);
  EXPECT_EQ(data.error().display(),
            "HTTP error: request or response body error for url (" + server.base_url() +
                "/graphql): error decoding response body: 502 Bad Gateway, an HTML page titled "
                "\"502 Bad Gateway\"");
}

TEST(ExecuteGraphql, AnUnreachableOrSilentPlatformIsAnHttpError) {
  std::string closed_base;
  {
    FakeHttpServer gone;
    closed_base = gone.base_url();
  }
  auto refused = me(test::client_for(closed_base));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, FxClientError::Kind::Http);

  FakeHttpServer silent;
  FakeReply stall;
  stall.stall = FakeReply::Stall::BeforeHead;
  silent.push(stall);
  auto timed_out =
      me(test::client_for(silent.base_url(), "t", nullptr, std::chrono::milliseconds(300)));
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind, FxClientError::Kind::Http);
  EXPECT_EQ(silent.request_count(), 1u);
  silent.release_stalls();
}

TEST(ExecuteGraphql, ATokenNeverAppearsInTheErrorText) {
  FakeHttpServer server;
  server.push(FakeReply::with_body(200, "not json"));
  auto data = me(test::client_for(server.base_url(), "s3cr3t-token"));
  ASSERT_FALSE(data);
  EXPECT_EQ(data.error().display().find("s3cr3t-token"), std::string::npos);
}

}  // namespace
}  // namespace kestrin::fx_client
