// The process-wide client, a traced call end to end, and the hosted team lookup.
#include "llm/client.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "common/logging.hpp"
#include "gateway_fixture.hpp"
#include "llm/handlers/llm_team_id.hpp"

namespace kestrin::llm::testing {
namespace {

using fakes::GatewayReply;
namespace sse = fakes::sse;

TEST(LlmClientInstance, IsBuiltOnceForConcurrentFirstUse) {
  log::CaptureSink logs;
  const LlmClient* seen[4] = {};
  {
    std::vector<std::jthread> threads;
    for (auto& s : seen) threads.emplace_back([&s] { s = &llm_client(); });
  }
  for (auto* s : seen) EXPECT_EQ(s, seen[0]);
  EXPECT_EQ(logs.count("LlmClient: provider = WEXEN"), 1u);
  EXPECT_EQ(seen[0]->http().settings().connect_timeout, std::chrono::seconds(10));
  EXPECT_EQ(seen[0]->http().settings().overall_timeout, std::chrono::seconds(300));
}

TEST_F(GatewayTest, TracedCallStreamsAndRecordsTheSpan) {
  LlmClientSettings cs;
  cs.wexen = settings_;
  LlmClient client(cs);
  gateway_.push(GatewayReply::stream(
      {sse::text("Hi "), sse::text("there"), sse::usage(3, 2), std::string(sse::kDone)}));
  auto [tx, rx] = reply_channel();
  LlmCallSpan span;
  LlmResult r = traced_llm_call(client, request(), std::move(tx), {}, &span);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(std::get<TextResponse>(*r).text, "Hi there");
  std::vector<ReplyItem> items;
  while (auto item = rx.recv()) items.push_back(*item);  // ends: the call released its sender
  EXPECT_EQ(items, (std::vector<ReplyItem>{std::nullopt, "Hi ", "there"}));
  EXPECT_EQ(span.system, "wexen");
  EXPECT_EQ(span.model, "claude-sonnet-5-5");
  EXPECT_EQ(span.prompt_source, "agent_engine_loop");
  EXPECT_EQ(span.conversation_id, "conv-1");
  EXPECT_EQ(span.team_id, "team-ext");
  EXPECT_EQ(span.project_id, "");
  EXPECT_EQ(span.messages, render_messages_for_log(request().messages));
  EXPECT_EQ(span.input_tokens, 3u);

  gateway_.push(GatewayReply::with_status(404, "x"));
  EXPECT_EQ(llm_complete(client, request()).error(), LlmError::api(404, "x"));
}

TEST(TeamLookup, MapsTheInternalIdOrGivesNone) {
  using handlers::llm_team_id::resolve_cloud_team_id;
  GlobalDbFixture db;
  db.exec("INSERT INTO team (id, external_id) VALUES ('t1', 'ext-1')");
  log::CaptureSink logs;
  EXPECT_EQ(resolve_cloud_team_id("t1", db.pool()), "ext-1");
  EXPECT_EQ(resolve_cloud_team_id("", db.pool()), std::nullopt);
  EXPECT_TRUE(logs.records().empty());
  EXPECT_EQ(resolve_cloud_team_id("t2", db.pool()), std::nullopt);
  EXPECT_TRUE(logs.contains("resolve_cloud_team_id: no team found for internal_team_id=t2",
                            "kestrin::handlers::llm_team_id"));

  db::PoolSettings ps;
  ps.connection_timeout = std::chrono::milliseconds(100);
  auto missing = db::DbPool::build("file:/nonexistent-dir/x/y.db?mode=rw", ps);
  EXPECT_EQ(resolve_cloud_team_id("t1", *missing), std::nullopt);
  EXPECT_TRUE(logs.contains("resolve_cloud_team_id: DB connection failed: timed out waiting"));
  db.exec("DROP TABLE user_team; DROP TABLE \"user\"; DROP TABLE team");
  EXPECT_EQ(resolve_cloud_team_id("t1", db.pool()), std::nullopt);
  EXPECT_TRUE(logs.contains("resolve_cloud_team_id: DB query failed: "));
}

}  // namespace
}  // namespace kestrin::llm::testing
