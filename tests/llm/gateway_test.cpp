// The gateway call against the fake gateway: address, body and headers, the one retry, the
// classification of failures, cancellation and the span fields.
#include <gtest/gtest.h>

#include <thread>

#include "common/logging.hpp"
#include "fakes/fake_proxy.hpp"
#include "gateway_fixture.hpp"
#include "llm/providers/wexen.hpp"
#include "support/assert_ok.hpp"
#include "support/proxy_environment.hpp"

namespace kestrin::llm {
namespace {

using fakes::GatewayReply;
using test::GatewayTest;
namespace sse = fakes::sse;
using Kind = LlmError::Kind;
using std::chrono::milliseconds;

constexpr std::string_view kTarget = "kestrin::llm::providers::wexen";

GatewayReply ok_reply(std::string_view text = "fine") {
  return GatewayReply::stream({sse::text(text), std::string(sse::kDone)});
}

size_t warnings(const log::CaptureSink& logs) {
  size_t n = 0;
  for (const auto& r : logs.records()) n += r.target == kTarget && r.level == log::Level::Warn;
  return n;
}

struct RetryCase {
  const char* name;
  std::vector<GatewayReply> replies;
  size_t attempts;
  std::optional<Kind> error;  // none: the second reply's text "fine"
  std::string message;
  uint16_t status = 0;
  bool waits = false;  // the rate-limit pause is taken before the retry
  std::string warning = {};
};

class RetryAndClassification : public GatewayTest,
                               public ::testing::WithParamInterface<RetryCase> {};

TEST_P(RetryAndClassification, FollowsTheRules) {
  const RetryCase& c = GetParam();
  gateway_.push(c.replies);
  log::CaptureSink logs;
  LlmResult r = call();

  EXPECT_EQ(gateway_.request_count(), c.attempts);
  EXPECT_EQ(token_reads_.load(), static_cast<int>(c.attempts));
  if (!c.error) {
    ASSERT_OK(r);
    EXPECT_EQ(std::get<TextResponse>(*r).text, "fine");
  } else {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, *c.error) << r.error().display();
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().status, c.status);
  }
  EXPECT_EQ(warnings(logs), c.attempts - 1);
  if (!c.warning.empty()) {
    EXPECT_TRUE(logs.contains(c.warning, kTarget)) << c.warning;
  }
  // The pause before the retry was asked for exactly when the rules say (the fixture shortens it;
  // StopDuringTheRateLimitPauseEndsTheCall shows that the retry waits for it).
  EXPECT_EQ(logs.count("WEXEN 429 rate limit — sleeping 2s and retrying"), c.waits ? 1u : 0u);
}

GatewayReply status(int s, std::string body) {
  return GatewayReply::with_status(s, std::move(body));
}

INSTANTIATE_TEST_SUITE_P(
    Gateway, RetryAndClassification,
    ::testing::Values(
        RetryCase{"ok_first_time", {ok_reply()}, 1, std::nullopt, ""},
        RetryCase{"rate_limit_then_ok",
                  {status(429, "slow down"), ok_reply()},
                  2,
                  std::nullopt,
                  "",
                  0,
                  true,
                  "WEXEN 429 rate limit — sleeping 2s and retrying"},
        RetryCase{"rate_limit_twice",
                  {status(429, "first"), status(429, "second")},
                  2,
                  Kind::RateLimit,
                  "WEXEN rate limit persisted after retry (429): second",
                  0,
                  true},
        RetryCase{"rate_limit_twice_context",
                  {status(429, "x"), status(429, "Prompt is too long")},
                  2,
                  Kind::ContextWindowExceeded,
                  "Prompt is too long",
                  0,
                  true},
        RetryCase{"unauthorized_then_ok",
                  {status(401, "expired"), ok_reply()},
                  2,
                  std::nullopt,
                  "",
                  0,
                  false,
                  "WEXEN 401 — refreshing token and retrying"},
        RetryCase{"server_error_then_unauthorized",
                  {status(503, "busy"), status(401, "bad token")},
                  2,
                  Kind::Authentication,
                  "WEXEN authentication failed (401): bad token",
                  0,
                  false,
                  "WEXEN 503 — refreshing token and retrying"},
        RetryCase{"unauthorized_twice_context_ignored",
                  {status(401, "a"), status(401, "maximum context length")},
                  2,
                  Kind::Authentication,
                  "WEXEN authentication failed (401): maximum context length"},
        RetryCase{"server_error_twice",
                  {status(500, "a"), status(502, "upstream down")},
                  2,
                  Kind::Api,
                  "upstream down",
                  502},
        RetryCase{"server_error_twice_context",
                  {status(500, "a"), status(500, "context window full")},
                  2,
                  Kind::ContextWindowExceeded,
                  "context window full"},
        RetryCase{"credits_phrase_no_retry",
                  {status(400, "team does not have sufficient credits")},
                  1,
                  Kind::InsufficientCredits,
                  "team does not have sufficient credits"},
        RetryCase{"credits_upper_case_402",
                  {status(402, R"({"code":"INSUFFICIENT_CREDITS"})")},
                  1,
                  Kind::InsufficientCredits,
                  R"({"code":"INSUFFICIENT_CREDITS"})"},
        RetryCase{"context_on_400_no_retry",
                  {status(400, "This model's maximum context length is 200000 tokens")},
                  1,
                  Kind::ContextWindowExceeded,
                  "This model's maximum context length is 200000 tokens"},
        RetryCase{"other_status_no_retry", {status(404, "nope")}, 1, Kind::Api, "nope", 404},
        RetryCase{"network_then_ok",
                  {GatewayReply::dropped(), ok_reply()},
                  2,
                  std::nullopt,
                  "",
                  0,
                  false,
                  "WEXEN network error — retrying: Network error: "},
        RetryCase{"network_then_rate_limit_no_wait",
                  {GatewayReply::dropped(), status(429, "busy")},
                  2,
                  Kind::RateLimit,
                  "WEXEN rate limit persisted after retry (429): busy"},
        RetryCase{"broken_stream_then_ok",
                  {[] {
                     GatewayReply r = GatewayReply::stream({sse::text("partial")});
                     r.cut = true;
                     return r;
                   }(),
                   ok_reply()},
                  2,
                  std::nullopt,
                  "",
                  0,
                  false,
                  "WEXEN mid-stream network error — retrying: Network error: "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(GatewayTest, UnreadableErrorBodyCountsAsEmpty) {
  GatewayReply r = GatewayReply::with_status(404, "partial body");
  r.cut = true;
  gateway_.push(r);
  LlmResult res = call();
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error(), LlmError::api(404, ""));
}

// Behind a proxy that cannot reach the provider, the proxy's own empty 502 (after the one retry)
// says so where the provider's text would stand, naming the proxy without its password; once the
// proxy reaches the provider, the call goes through it.
TEST_F(GatewayTest, AnAnswerOfTheProxyItselfNamesTheProxy) {
  fakes::FakeProxy proxy(fakes::FakeProxy::Refusal::EmptyBadGateway);
  test::ProxyEnvironment env(
      {{"http_proxy", fmt::format("http://me:pw@127.0.0.1:{}", proxy.port())}});
  db_.set_custom_ai_provider_url("http://llm.example.test");
  LlmResult refused = call();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(),
            fmt::format("API error 502: answered by the proxy {} (http_proxy), not by the server",
                        proxy.url()));
  EXPECT_EQ(proxy.heard_count(), 2u);

  proxy.forward("llm.example.test", gateway_.port());
  gateway_.push(ok_reply());
  LlmResult through = call();
  ASSERT_TRUE(through.has_value()) << through.error().display();
  ASSERT_EQ(proxy.heard_count(), 3u);
  EXPECT_EQ(proxy.heard()[2].target, "http://llm.example.test/api/ai/chat/completions");
}

// The proxy's HTML error page (a 3 kB page with its style sheet) is told by its status and title
// with the proxy named, in the error and in every log line, never by its markup.
TEST_F(GatewayTest, AnErrorPageOfTheProxyIsToldByItsTitle) {
  fakes::FakeProxy proxy(fakes::FakeProxy::Refusal::BadGatewayPage);
  test::ProxyEnvironment env(
      {{"http_proxy", fmt::format("http://me:pw@127.0.0.1:{}", proxy.port())}});
  db_.set_custom_ai_provider_url("http://llm.example.test");
  log::CaptureSink logs;
  LlmResult refused = call();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(),
            fmt::format("API error 502: 502 Bad Gateway, an HTML page titled \"{}\" (through the "
                        "proxy {} (http_proxy))",
                        fakes::FakeProxy::kBadGatewayTitle, proxy.url()));
  EXPECT_EQ(proxy.heard_count(), 2u);
  for (const log::Record& r : logs.records()) {
    EXPECT_EQ(r.message.find('<'), std::string::npos) << r.message;
  }
}

TEST_F(GatewayTest, BrokenStreamTwiceIsANetworkErrorWithTwoStartMarkers) {
  GatewayReply cut = GatewayReply::stream({sse::text("a")});
  cut.cut = true;
  gateway_.push({cut, cut});
  auto [tx, rx] = reply_channel();
  log::CaptureSink logs;
  LlmResult r = call(request(), std::move(tx));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, Kind::Network);
  EXPECT_TRUE(r.error().message.starts_with("request or response body error for url (http://"))
      << r.error().message;
  EXPECT_EQ(gateway_.request_count(), 2u);
  EXPECT_EQ(warnings(logs), 1u);
  // The channel closed when the call ended: start, text, start, text.
  std::vector<ReplyItem> items;
  while (auto item = rx.recv()) items.push_back(*item);
  EXPECT_EQ(items, (std::vector<ReplyItem>{std::nullopt, "a", std::nullopt, "a"}));
}

TEST_F(GatewayTest, BodyThatBreaksAfterTheEndMarkerIsNotRetried) {
  // The reply is whole once the end marker has arrived; what happens to the rest of the body
  // (here the connection closes before the chunked body's own end) does not matter.
  GatewayReply r = GatewayReply::stream({sse::text("whole"), std::string(sse::kDone)});
  r.cut = true;
  gateway_.push({r, ok_reply()});
  log::CaptureSink logs;
  LlmResult res = call();
  ASSERT_OK(res);
  EXPECT_EQ(std::get<TextResponse>(*res).text, "whole");
  EXPECT_EQ(gateway_.request_count(), 1u);
  EXPECT_EQ(warnings(logs), 0u);
}

TEST_F(GatewayTest, TokenProblemsEndTheCallBeforeAnyRequest) {
  tokens_->set_source([]() -> std::expected<TokenResponse, AuthError> {
    return TokenResponse{"success", std::nullopt, std::nullopt};
  });
  EXPECT_EQ(call().error(), LlmError::authentication("No access token found"));
  tokens_->set_source([]() -> std::expected<TokenResponse, AuthError> {
    return std::unexpected(AuthError{AuthError::Kind::KeyringError, "locked"});
  });
  EXPECT_EQ(call().error(), LlmError::authentication("Keyring error: locked"));
  // A cache without a source (no credential store) refuses as well.
  tokens_->set_source({});
  EXPECT_EQ(call().error(),
            LlmError::authentication("Keyring error: the credential store is not available"));
  tokens_->set_source(
      []() -> std::expected<TokenResponse, AuthError> { throw std::runtime_error("boom"); });
  LlmResult r = call();
  EXPECT_EQ(r.error().kind, Kind::Network);
  EXPECT_NE(r.error().message.find("boom"), std::string::npos);
  EXPECT_EQ(gateway_.request_count(), 0u);
}

TEST_F(GatewayTest, SendsTheExactBodyAndHeaders) {
  gateway_.push(ok_reply());
  LlmRequest req = request();
  req.model = LlmModel::Haiku;
  req.max_tokens = 512;
  req.prompt_source = "CHART_REVIEW";
  req.messages = {
      SystemMessage{"sys", std::string("ephemeral")},
      UserMessage{std::vector<ContentPart>{TextPart{"look", std::string("ephemeral")},
                                           ImagePart{"image/png", "QUJD"}}},
      AssistantMessage{"", {ToolCall{"c1", "f", {{"b", 1}, {"a", "x y"}}}}},
      ToolMessage{"c1", "result"},
  };
  req.tools = {ToolDefinition{"f", "does f", {{"type", "object"}}}};
  // The build environment is the one the client was configured with at start.
  settings_.build_environment = "Staging";
  ASSERT_TRUE(call(req).has_value());
  auto sent = gateway_.requests();
  ASSERT_EQ(sent.size(), 1u);
  std::string expected =
      R"({"additional_properties":{"session_id":"","studio_build_environment":"staging",)"
      R"("studio_conversation_id":"conv-1","studio_project_id":"","studio_prompt_source":"CHART_REVIEW","team_id":"team-ext"},)"
      R"("max_tokens":512,"messages":[)"
      R"({"cache_control":{"type":"ephemeral"},"content":"sys","role":"system"},)"
      R"({"content":[{"cache_control":{"type":"ephemeral"},"text":"look","type":"text"},{"image_url":{"url":"data:image/png;base64,QUJD"},"type":"image_url"}],"role":"user"},)"
      R"({"content":null,"role":"assistant","tool_calls":[{"function":{"arguments":"{\"a\":\"x y\",\"b\":1}","name":"f"},"id":"c1","type":"function"}]},)"
      R"({"content":"result","role":"tool","tool_call_id":"c1"}],)"
      R"("model":"claude-haiku-4-5","origin_source":"ai_studio_client","stream":true,"tool_choice":"auto",)"
      R"("tools":[{"function":{"description":"does f","name":"f","parameters":{"type":"object"}},"type":"function"}]})";
  EXPECT_EQ(sent[0].body, expected);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].target, "/hosted/api/ai/chat/completions");

  std::vector<std::pair<std::string, std::string>> named;
  for (const auto& [k, v] : sent[0].headers) {
    if (k != "Host" && k != "Content-Length") named.emplace_back(k, v);
  }
  std::vector<std::pair<std::string, std::string>> want = {
      {"Content-Type", "application/json"},    {"User-Agent", "VexoraStudio"},
      {"Vexora-Studio-Version", "0.0.0"},      {"Authorization", "Bearer " + token_},
      {"Cookie", "kcToken=dG9rLcOpLTEyMw==;"},
  };
  EXPECT_EQ(named, want);
}

TEST_F(GatewayTest, BodyOmitsAbsentKeys) {
  LlmRequest req = request();
  for (std::optional<uint32_t> mt : {std::optional<uint32_t>(), std::optional<uint32_t>(0)}) {
    req.max_tokens = mt;
    std::string body = providers::wexen::build_request_body(req, std::nullopt);
    EXPECT_EQ(body.find("max_tokens"), std::string::npos);
    EXPECT_EQ(body.find("tools"), std::string::npos);
    EXPECT_EQ(body.find("tool_choice"), std::string::npos);
    EXPECT_NE(body.find(R"("studio_build_environment":"development")"), std::string::npos);
  }
  EXPECT_NE(providers::wexen::build_request_body(req, "Production").find(R"("production")"),
            std::string::npos);
  EXPECT_NE(providers::wexen::build_request_body(req, "").find(R"("studio_build_environment":"")"),
            std::string::npos);
}

struct EndpointCase {
  const char* name;
  std::optional<std::string> stored;  // "{gw}" stands for the fake's address
  std::string target;
  std::string source;
};

class Endpoints : public GatewayTest, public ::testing::WithParamInterface<EndpointCase> {};

TEST_P(Endpoints, ComeFromTheSettingsRow) {
  const EndpointCase& c = GetParam();
  if (c.stored) {
    std::string url = *c.stored;
    if (auto at = url.find("{gw}"); at != std::string::npos)
      url.replace(at, 4, gateway_.base_url());
    db_.set_custom_ai_provider_url(url);
  }
  gateway_.push(ok_reply());
  LlmCallSpan span;
  ASSERT_TRUE(call(request(), std::nullopt, &span).has_value());
  ASSERT_EQ(gateway_.request_count(), 1u);
  EXPECT_EQ(gateway_.requests()[0].target, c.target);
  EXPECT_EQ(span.endpoint_source, c.source);
  EXPECT_EQ(span.endpoint_url, gateway_.base_url() + c.target);
}

INSTANTIATE_TEST_SUITE_P(
    Gateway, Endpoints,
    ::testing::Values(EndpointCase{"no_row", std::nullopt, "/hosted/api/ai/chat/completions",
                                   "vexora_cloud"},
                      EndpointCase{"null_column", std::optional<std::string>(),
                                   "/hosted/api/ai/chat/completions", "vexora_cloud"},
                      EndpointCase{"empty_text", std::string(""), "/hosted/api/ai/chat/completions",
                                   "vexora_cloud"},
                      EndpointCase{"custom_with_slashes", std::string("{gw}///"),
                                   "/api/ai/chat/completions", "flarn_enterprise"},
                      EndpointCase{"custom_with_path", std::string("{gw}/proxy/"),
                                   "/proxy/api/ai/chat/completions", "flarn_enterprise"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(GatewayTest, NullCustomAddressUsesTheHostedService) {
  db_.set_custom_ai_provider_url(std::nullopt);
  gateway_.push(ok_reply());
  LlmCallSpan span;
  ASSERT_TRUE(call(request(), std::nullopt, &span).has_value());
  EXPECT_EQ(span.endpoint_source, "vexora_cloud");
}

TEST_F(GatewayTest, AddressWithoutSchemeIsNotGuessed) {
  db_.set_custom_ai_provider_url(fmt::format("127.0.0.1:{}", gateway_.port()));
  log::CaptureSink logs;
  LlmResult r = call();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, Kind::Network);
  EXPECT_TRUE(r.error().message.starts_with("builder error")) << r.error().message;
  EXPECT_EQ(token_reads_.load(), 2);
  EXPECT_EQ(warnings(logs), 1u);
  EXPECT_EQ(gateway_.request_count(), 0u);
}

TEST_F(GatewayTest, CredentialsInTheAddressStayOutOfSpansAndLogs) {
  db_.set_custom_ai_provider_url(
      fmt::format("http://alice:s3cret@127.0.0.1:{}/p", gateway_.port()));
  gateway_.push({GatewayReply::dropped(), GatewayReply::dropped()});
  log::CaptureSink logs;
  LlmCallSpan span;
  LlmResult r = call(request(), std::nullopt, &span);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(span.endpoint_url, gateway_.base_url() + "/p/api/ai/chat/completions");
  EXPECT_EQ(span.error->find("s3cret"), std::string::npos) << *span.error;
  EXPECT_EQ(r.error().message.find("s3cret"), std::string::npos);
  for (const auto& rec : logs.records()) EXPECT_EQ(rec.message.find("s3cret"), std::string::npos);
}

TEST_F(GatewayTest, NoDatabaseConnectionIsAnApiErrorWithStatusZero) {
  LlmRequest req = request();
  db::PoolSettings ps;
  ps.connection_timeout = milliseconds(100);
  auto missing = db::DbPool::build("file:/nonexistent-dir/x/y.db?mode=rw", ps);
  ASSERT_TRUE(missing.has_value());
  req.db = *missing;
  LlmResult r = call(req);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, Kind::Api);
  EXPECT_TRUE(r.error().message.starts_with("timed out waiting for connection"))
      << r.error().message;
  EXPECT_EQ(gateway_.request_count(), 0u);
}

TEST_F(GatewayTest, TimeOutBeforeTheHeadIsRetriedAsANetworkFailure) {
  // Long enough for the second, answered attempt to finish on a loaded machine.
  http_ = http_client::HttpClient(
      http_client::HttpClientSettings{std::chrono::seconds(2), milliseconds(1500)});
  GatewayReply hang;
  hang.stall = GatewayReply::Stall::BeforeHead;
  gateway_.push({hang, ok_reply()});
  log::CaptureSink logs;
  LlmResult r = call();
  ASSERT_OK(r);
  EXPECT_EQ(gateway_.request_count(), 2u);
  EXPECT_TRUE(
      logs.contains("WEXEN network error — retrying: Network error: error sending request"));
  gateway_.release_stalls();
}

TEST_F(GatewayTest, SlowStreamPastTheOverallTimeOutFailsAfterTheRetry) {
  http_ = http_client::HttpClient(
      http_client::HttpClientSettings{std::chrono::seconds(2), milliseconds(300)});
  GatewayReply slow = GatewayReply::stream({sse::text("a"), sse::text("b"), sse::text("c")});
  slow.piece_delay = milliseconds(250);
  gateway_.push({slow, slow});
  LlmResult r = call();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, Kind::Network);
  EXPECT_EQ(gateway_.request_count(), 2u);
}

TEST_F(GatewayTest, StopMidStreamEndsTheCallWithoutRetry) {
  GatewayReply hang = GatewayReply::stream({sse::text("first")});
  hang.stall = GatewayReply::Stall::AfterPieces;
  gateway_.push({hang, ok_reply()});
  std::stop_source stop;
  auto [tx, rx] = reply_channel();
  std::jthread watcher([&, rx = std::move(rx)]() mutable {
    while (auto item = rx.recv()) {
      if (*item == "first") stop.request_stop();
    }
  });
  log::CaptureSink logs;
  LlmCallSpan span;
  LlmResult r = call(request(), std::move(tx), &span, stop.get_token());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, Kind::Cancelled);
  EXPECT_EQ(gateway_.request_count(), 1u);
  EXPECT_EQ(warnings(logs), 0u);
  watcher.join();  // the channel closed with the call
  gateway_.release_stalls();
}

TEST_F(GatewayTest, StopDuringTheRateLimitPauseEndsTheCall) {
  settings_.rate_limit_wait = std::chrono::seconds(30);
  gateway_.push({GatewayReply::with_status(429, "busy"), ok_reply()});
  std::stop_source stop;
  std::jthread stopper([&] {
    gateway_.wait_for_requests(1);
    std::this_thread::sleep_for(milliseconds(50));
    stop.request_stop();
  });
  LlmResult r = call(request(), std::nullopt, nullptr, stop.get_token());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, Kind::Cancelled);
  EXPECT_EQ(gateway_.request_count(), 1u);
}

TEST_F(GatewayTest, ConnectionsAreReusedBetweenCalls) {
  gateway_.push({ok_reply(), ok_reply()});
  ASSERT_TRUE(call().has_value());
  ASSERT_TRUE(call().has_value());
  auto sent = gateway_.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].connection, sent[1].connection);
}

TEST_F(GatewayTest, SpanFieldsOfASuccess) {
  std::string long_text(1500, 'x');
  gateway_.push(GatewayReply::stream(
      {sse::text(long_text), sse::usage(12, 34), sse::finish("length"), std::string(sse::kDone)}));
  LlmCallSpan span;
  ASSERT_TRUE(call(request(), std::nullopt, &span).has_value());
  EXPECT_EQ(span.input_tokens, 12u);
  EXPECT_EQ(span.output_tokens, 34u);
  EXPECT_EQ(span.response, "<--- Response (chars: 1500) --->\n" + std::string(997, 'x') + "...");
  EXPECT_EQ(span.response_truncated, true);
  EXPECT_TRUE(span.latency_ms.has_value());
  EXPECT_FALSE(span.error.has_value());
  EXPECT_FALSE(span.otel_status_code.has_value());
}

TEST_F(GatewayTest, SpanFieldsOfToolCallsAndOfAFailure) {
  gateway_.push(GatewayReply::stream(
      {sse::tool_call(0, "a", "one", "{\"x\":1}"), sse::tool_call(1, "b", "two", "[]")}));
  LlmCallSpan span;
  ASSERT_TRUE(call(request(), std::nullopt, &span).has_value());
  EXPECT_EQ(span.response,
            "<--- Response (chars: 46) --->\n[tool_call: one({\"x\":1})]\n[tool_call: two([])]");

  gateway_.push(GatewayReply::with_status(404, "gone"));
  LlmCallSpan failed;
  ASSERT_FALSE(call(request(), std::nullopt, &failed).has_value());
  EXPECT_EQ(failed.otel_status_code, "ERROR");
  EXPECT_EQ(failed.error, "API error 404: gone");
  EXPECT_FALSE(failed.response.has_value());
  EXPECT_TRUE(failed.latency_ms.has_value());
}

}  // namespace
}  // namespace kestrin::llm
