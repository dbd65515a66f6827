// The process-wide client, a traced call end to end, and the hosted team lookup.
#include "llm/client.hpp"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "common/logging.hpp"
#include "common/uuid.hpp"
#include "fakes/fake_collector.hpp"
#include "gateway_fixture.hpp"
#include "handlers/llm_team_id.hpp"
#include "support/assert_ok.hpp"
#include "telemetry/telemetry.hpp"

namespace kestrin::llm {
namespace {

using fakes::GatewayReply;
using test::GatewayTest;
using test::GlobalDbFixture;
namespace sse = fakes::sse;

TEST(LlmClientInstance, TheProcessWideClientIsTheInstalledOneWhileItIsInstalled) {
  // Installed before the client is built, since the constructor itself writes the provider line
  // counted below.
  log::CaptureSink logs;
  EXPECT_EQ(llm_client(), nullptr);  // no backend runs
  auto tokens = std::make_shared<AccessTokenCache>();
  auto client = std::make_shared<const LlmClient>(LlmClientSettings{}, tokens);
  EXPECT_EQ(logs.count("LlmClient: provider = WEXEN"), 1u);
  // The settings were left at their defaults, so these two checks pin the default limits.
  EXPECT_EQ(client->http().settings().connect_timeout, std::chrono::seconds(10));
  EXPECT_EQ(client->http().settings().overall_timeout, std::chrono::seconds(300));
  {
    // The returned guard keeps the client installed for as long as it lives; the end of this block
    // removes it again, as the last check shows.
    auto installed = install_llm_client(client);
    ASSERT_TRUE(installed);
    const LlmClient* seen[4] = {};
    {
      // A jthread joins when destroyed, so closing this inner block guarantees that all four
      // results are written before they are read.
      std::vector<std::jthread> threads;
      // s refers to an element of seen, so the capture stays valid after the loop step ends. Each
      // thread writes only its own element and needs no lock.
      for (auto& s : seen) threads.emplace_back([&s] { s = llm_client().get(); });
    }
    for (auto* s : seen) EXPECT_EQ(s, client.get());
    // One backend at a time: a second client is not installed over the first.
    EXPECT_FALSE(
        install_llm_client(std::make_shared<const LlmClient>(LlmClientSettings{}, tokens)));
    // The refused attempt must leave the first client in place.
    EXPECT_EQ(llm_client(), client);
  }
  EXPECT_EQ(llm_client(), nullptr);
}

// Follows one streamed call through its three results: the returned text, the items sent to the
// channel and the span fields filled in for the caller.
TEST_F(GatewayTest, TracedCallStreamsAndRecordsTheSpan) {
  LlmClientSettings cs;
  cs.wexen = settings_;
  LlmClient client(cs, tokens_);
  gateway_.push(GatewayReply::stream(
      {sse::text("Hi "), sse::text("there"), sse::usage(3, 2), std::string(sse::kDone)}));
  auto [tx, rx] = reply_channel();
  LlmCallSpan span;
  // The sender is moved into the call. If this test kept it, the recv() loop below would never see
  // the channel close.
  LlmResult r = traced_llm_call(client, request(), std::move(tx), {}, &span);
  ASSERT_OK(r);
  EXPECT_EQ(std::get<TextResponse>(*r).text, "Hi there");
  std::vector<ReplyItem> items;
  while (auto item = rx.recv()) items.push_back(*item);  // ends: the call released its sender
  // An empty item comes ahead of the text pieces, so a reader must not take it for the end of the
  // stream.
  EXPECT_EQ(items, (std::vector<ReplyItem>{std::nullopt, "Hi ", "there"}));
  EXPECT_EQ(span.system, "wexen");
  EXPECT_EQ(span.model, "claude-sonnet-5-5");
  EXPECT_EQ(span.prompt_source, "agent_engine_loop");
  EXPECT_EQ(span.conversation_id, "conv-1");
  EXPECT_EQ(span.team_id, "team-ext");
  // Unlike the other ids, this one is not set by the request and is recorded as empty text.
  EXPECT_EQ(span.project_id, "");
  EXPECT_EQ(span.messages, render_messages_for_log(request().messages));
  EXPECT_EQ(span.input_tokens, 3u);

  // The same client is used without a reply channel; the error must carry both the status and the
  // body of the gateway's answer.
  gateway_.push(GatewayReply::with_status(404, "x"));
  EXPECT_EQ(llm_complete(client, request()).error(), LlmError::api(404, "x"));
}

fakes::FakeCollector& collector() { return fakes::exporting_collector(); }

// Every span exported so far with this name and, when given, this conversation id.
std::vector<otlp::Span> exported(std::string_view name, std::string_view conversation = {}) {
  // An export request nests its spans under resources and scopes, hence the loops. The collector
  // serves the whole process, so spans of earlier tests are in there too.
  std::vector<otlp::Span> out;
  for (const auto& req : collector().trace_exports()) {
    for (const auto& rs : req.resource_spans()) {
      for (const auto& ss : rs.scope_spans()) {
        for (const auto& sp : ss.spans()) {
          if (sp.name() != name) continue;
          if (!conversation.empty() &&
              fakes::span_attributes(sp)["llm.conversation_id"].string_value() != conversation) {
            continue;
          }
          out.push_back(sp);
        }
      }
    }
  }
  return out;
}

TEST_F(GatewayTest, ExportedSpanSitsInTheCallersTraceWithItsFields) {
  // Makes sure that spans are exported to the collector before the first one is made.
  collector();
  LlmClientSettings cs;
  cs.wexen = settings_;
  LlmClient client(cs, tokens_);
  LlmRequest req = request();
  req.conversation_id = new_uuid_v4();  // tells this test's spans from any others
  // Replies are used in order: the stream answers the call made under a step, the 404 the call
  // made without one.
  gateway_.push({GatewayReply::stream({sse::text("ok"), sse::usage(5, 6), std::string(sse::kDone)}),
                 GatewayReply::with_status(404, "gone")});
  {
    // The braces end this span before the second call, which therefore finds no current span and
    // becomes the root of a trace of its own.
    telemetry::ScopedSpan step("agent.step", "kestrin::agent");
    ASSERT_TRUE(llm_complete(client, req, {}, &step.context()).has_value());
  }
  EXPECT_FALSE(llm_complete(client, req).has_value());
  // Finished spans may still be waiting for export, so they are pushed out before the collector is
  // read.
  ASSERT_TRUE(telemetry::force_flush(std::chrono::seconds(60)));

  auto calls = exported("llm.call", req.conversation_id);
  ASSERT_EQ(calls.size(), 2u);
  // The order of export is not relied on: the span without a parent id is the root. Were both
  // without one, child would be calls[1] and the assertion below would stop the test.
  const otlp::Span& child = calls[0].parent_span_id().empty() ? calls[1] : calls[0];
  const otlp::Span& root = calls[0].parent_span_id().empty() ? calls[0] : calls[1];
  ASSERT_FALSE(child.parent_span_id().empty());
  EXPECT_TRUE(root.parent_span_id().empty());
  // Other tests export steps of the same name, so the parent is found by its span id, and exactly
  // one must match.
  size_t parents = 0;
  for (const otlp::Span& step : exported("agent.step")) {
    if (step.span_id() != child.parent_span_id()) continue;
    ++parents;
    EXPECT_EQ(child.trace_id(), step.trace_id());
  }
  EXPECT_EQ(parents, 1u);

  auto a = fakes::span_attributes(child);
  EXPECT_EQ(a["llm.system"].string_value(), "wexen");
  EXPECT_EQ(a["llm.model"].string_value(), "claude-sonnet-5-5");
  EXPECT_EQ(a["llm.prompt_source"].string_value(), "agent_engine_loop");
  EXPECT_EQ(a["llm.endpoint_source"].string_value(), "vexora_cloud");
  EXPECT_EQ(a["llm.input_tokens"].int_value(), 5);
  EXPECT_EQ(a["llm.output_tokens"].int_value(), 6);
  // The latency varies, so only its presence is checked.
  EXPECT_TRUE(a.contains("latency_ms"));
  EXPECT_FALSE(a.contains("error"));
  EXPECT_NE(child.status().code(), otlp::Status::STATUS_CODE_ERROR);

  auto f = fakes::span_attributes(root);
  EXPECT_EQ(f["error"].string_value(), "API error 404: gone");
  EXPECT_EQ(root.status().code(), otlp::Status::STATUS_CODE_ERROR);
}

TEST_F(GatewayTest, WarningsOfTheCallBecomeEventsOfItsSpanInTheCurrentTrace) {
  collector();
  LlmClientSettings cs;
  cs.wexen = settings_;
  LlmClient client(cs, tokens_);
  LlmRequest req = request();
  req.conversation_id = new_uuid_v4();
  // A server error retried, then a reply with a chunk that does not parse.
  gateway_.push(
      {GatewayReply::with_status(503, "busy"),
       GatewayReply::stream({"data: {not json\n\n", sse::text("ok"), std::string(sse::kDone)})});
  std::string step_span_id;
  {
    // No parent is passed: the call takes the span current on this thread.
    telemetry::ScopedSpan step("agent.step", "kestrin::agent");
    // Copied while the span is alive. An exported span holds its id as a string of raw bytes, so
    // this can be compared with it directly.
    step_span_id.assign(step.context().span_id.begin(), step.context().span_id.end());
    ASSERT_OK(llm_complete(client, req));
    // Has a target under kestrin but too low a level, while the next record has the level but a
    // foreign target; each tests one half of the filter.
    log::debug("kestrin::agent", "debug records stay out of the trace");
    log::warn("shell::window", "records of other targets stay out too");
  }
  ASSERT_TRUE(telemetry::force_flush(std::chrono::seconds(60)));

  auto calls = exported("llm.call", req.conversation_id);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].parent_span_id(), step_span_id);
  std::vector<std::string> warnings;
  for (const auto& e : calls[0].events()) {
    std::map<std::string, std::string> a;
    for (const auto& kv : e.attributes()) a[kv.key()] = kv.value().string_value();
    EXPECT_EQ(a["level"], "WARN") << e.name();
    EXPECT_EQ(a["target"], "kestrin::llm::providers::wexen") << e.name();
    warnings.push_back(e.name());
  }
  // Two warnings for two mishaps: the 503 that was retried and the broken chunk that was skipped.
  // The call still succeeded.
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0], "WEXEN 503 — refreshing token and retrying");
  EXPECT_TRUE(warnings[1].starts_with("LLM SSE: failed to parse chunk: ")) << warnings[1];

  // The step's own records: nothing but the span of the call went there.
  for (const otlp::Span& step : exported("agent.step")) {
    // Steps from other tests are passed over; only the one opened here is checked.
    if (step.span_id() != step_span_id) continue;
    EXPECT_EQ(step.events_size(), 0) << step.events(0).name();
  }
}

// Every way of having no team gives an empty result instead of an error; the log tells the reasons
// apart.
TEST(TeamLookup, MapsTheInternalIdOrGivesNone) {
  using handlers::llm_team_id::resolve_cloud_team_id;
  GlobalDbFixture db;
  db.exec("INSERT INTO team (id, external_id) VALUES ('t1', 'ext-1')");
  log::CaptureSink logs;
  EXPECT_EQ(resolve_cloud_team_id("t1", db.pool()), "ext-1");
  EXPECT_EQ(resolve_cloud_team_id("", db.pool()), std::nullopt);
  // Neither a hit nor an empty id is worth a record, so this must be checked before the unknown id
  // below writes one.
  EXPECT_TRUE(logs.records().empty());
  EXPECT_EQ(resolve_cloud_team_id("t2", db.pool()), std::nullopt);
  EXPECT_TRUE(logs.contains("resolve_cloud_team_id: no team found for internal_team_id=t2",
                            "kestrin::handlers::llm_team_id"));

  db::PoolSettings ps;
  ps.connection_timeout = std::chrono::milliseconds(100);
  auto missing = db::DbPool::build("file:/nonexistent-dir/x/y.db?mode=rw", ps);
  // The id exists in the other database, so it is the failed connection that leaves the result
  // empty here.
  EXPECT_EQ(resolve_cloud_team_id("t1", *missing), std::nullopt);
  EXPECT_TRUE(logs.contains("resolve_cloud_team_id: DB connection failed: timed out waiting"));
  // With its table gone the query itself fails on a working connection, which is logged
  // differently from a failed connection.
  db.exec("DROP TABLE user_team; DROP TABLE \"user\"; DROP TABLE team");
  EXPECT_EQ(resolve_cloud_team_id("t1", db.pool()), std::nullopt);
  EXPECT_TRUE(logs.contains("resolve_cloud_team_id: DB query failed: "));
}

}  // namespace
}  // namespace kestrin::llm
