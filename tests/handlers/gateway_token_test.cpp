/*
 * Follows a stored access token from the route that accepts it to the Authorization header of an
 * LLM call. The tests write a settings row that points the custom provider URL at a fake gateway,
 * post a token to the backend, then call llm_complete with the backend's own client and pool. The
 * gateway's recorded requests show whether the token went out.
 */
#include "db/pool.hpp"
#include "fakes/fake_gateway.hpp"
#include "llm/client.hpp"
#include "routes_fixture.hpp"

namespace kestrin::handlers {
namespace {

using fakes::GatewayReply;
namespace sse = fakes::sse;

using GatewayToken = RoutesTest;

TEST_F(GatewayToken, AGatewayCallCarriesTheStoredToken) {
  fakes::FakeGateway gateway;
  {
    // The inner block ends the connection's scope before the route and the LLM call turn to the
    // same pool.
    auto conn = backend_->state()->global_pool.get();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->get().execute(
        "INSERT INTO settings (id, custom_ai_provider_url, sample_session_seeded) VALUES (?, ?, 0)",
        {std::string("row-1"), db::Value(gateway.base_url())}));
  }
  ASSERT_EQ(send("POST", "/auth/access-token", R"({"token":"tok-\u00e9-42"})").status, 200);
  gateway.push(GatewayReply::stream({sse::text("hi"), sse::usage(1, 1), std::string(sse::kDone)}));

  llm::LlmRequest request(backend_->state()->global_pool);
  request.messages = {llm::UserMessage{std::string("hello")}};
  request.prompt_source = "test";
  auto reply = llm::llm_complete(*backend_->runtime().llm, request);
  ASSERT_TRUE(reply) << reply.error().display();
  auto sent = gateway.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("authorization"), "Bearer tok-\xC3\xA9-42");
}

TEST_F(GatewayToken, ATokenThatWouldBreakTheHeaderNeverReachesTheGateway) {
  fakes::FakeGateway gateway;
  {
    auto conn = backend_->state()->global_pool.get();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->get().execute(
        "INSERT INTO settings (id, custom_ai_provider_url, sample_session_seeded) VALUES (?, ?, 0)",
        {std::string("row-1"), db::Value(gateway.base_url())}));
  }
  // These escapes decode to a real CR and LF. Storing the token still answers 200; the refusal is
  // expected later, when the token is used.
  ASSERT_EQ(send("POST", "/auth/access-token", R"({"token":"tok\r\nX-Injected: 1"})").status, 200);
  // With a good reply waiting, a request that did go out would let the call succeed and so fail
  // the test.
  gateway.push(GatewayReply::stream({sse::text("hi"), sse::usage(1, 1), std::string(sse::kDone)}));

  llm::LlmRequest request(backend_->state()->global_pool);
  request.messages = {llm::UserMessage{std::string("hello")}};
  request.prompt_source = "test";
  auto reply = llm::llm_complete(*backend_->runtime().llm, request);
  ASSERT_FALSE(reply);
  EXPECT_NE(reply.error().display().find("Authorization"), std::string::npos)
      << reply.error().display();
  EXPECT_EQ(reply.error().display().find("X-Injected"), std::string::npos);

  // The connectivity test of the AI provider settings sends the same header.
  auto tested = send("POST", "/api/ai-provider/test",
                     nlohmann::json{{"ai_provider_url", gateway.base_url()}}.dump());
  auto body = parse(tested);
  EXPECT_EQ(body["success"], false) << tested.body;
  EXPECT_TRUE(body["message"].get<std::string>().starts_with("Request failed: builder error"))
      << tested.body;
  EXPECT_TRUE(gateway.requests().empty());
}

}  // namespace
}  // namespace kestrin::handlers
