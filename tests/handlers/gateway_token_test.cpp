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

}  // namespace
}  // namespace kestrin::handlers
