// The pure parts of the LLM module: display texts, cutting by characters, the rendered
// conversation, the gateway message form and the context-length phrases.
#include "llm/records.hpp"

#include <gtest/gtest.h>

#include "common/utf8.hpp"
#include "json/json.hpp"
#include "llm/context_length.hpp"
#include "llm/providers/wexen_messages.hpp"

namespace kestrin::llm {
namespace {

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(LlmRecords, DisplayTextsAndModelIds) {
  EXPECT_EQ(LlmError::api(429, "Too Many Requests").display(), "API error 429: Too Many Requests");
  EXPECT_EQ(LlmError::network("").display(), "Network error: ");
  EXPECT_EQ(LlmError::context_window_exceeded("x").display(), "Context window exceeded: x");
  EXPECT_EQ(LlmError::insufficient_credits("x").display(), "Insufficient credits: x");
  EXPECT_EQ(LlmError::authentication("WEXEN authentication failed (401): bad token\n").display(),
            "Authentication error: WEXEN authentication failed (401): bad token. Sign in again "
            "with a valid access token.");
  EXPECT_EQ(LlmError::rate_limit("x").display(), "Rate limit: x");
  EXPECT_EQ(LlmError::parse("x").display(), "Parse error: x");
  EXPECT_EQ(model_id(LlmModel::Haiku), "claude-haiku-4-5");
  EXPECT_EQ(model_id(LlmModel::HaikuAlias), "claude-haiku-4-5");
  EXPECT_EQ(model_id(LlmModel::Sonnet), "claude-sonnet-5-5");
  EXPECT_EQ(model_id(LlmModel::Opus), "claude-opus-5");
}

TEST(LlmRecords, TruncationCountsCharactersNotBytes) {
  EXPECT_EQ(truncate_with_ellipsis("abcde", 5), "abcde");
  EXPECT_EQ(truncate_with_ellipsis("abcdef", 5), "ab...");
  std::string two_byte = repeat("\xC3\xA9", 1200);
  EXPECT_EQ(truncate_with_ellipsis(two_byte, 1000), repeat("\xC3\xA9", 997) + "...");
  EXPECT_EQ(truncate_chars("\xE2\x82\xAC\xE2\x82\xAC", 1), "\xE2\x82\xAC");
}

TEST(LlmRecords, RendersMessagesForTheSpan) {
  EXPECT_EQ(render_messages_for_log({}), "");
  EXPECT_EQ(render_messages_for_log({SystemMessage{"hi", std::string("ephemeral")}}),
            "<--- Message 1 (system, chars: 2) --->\nhi");
  std::vector<LlmMessage> msgs = {
      UserMessage{std::vector<ContentPart>{TextPart{"look", {}}, ImagePart{"image/png", "AA"}}},
      AssistantMessage{"", {ToolCall{"1", "a", {{"k", 1}}}, ToolCall{"2", "b", "s"}}},
      ToolMessage{"1", repeat("z", 1200)},
  };
  std::string want =
      "<--- Message 1 (user, chars: 23) --->\nlook\n[image: image/png]\n"
      "<--- Message 2 (assistant, chars: 43) --->\n"
      "[tool_call: a({\"k\":1})]\n[tool_call: b(\"s\")]\n"
      "<--- Message 3 (tool, chars: 1200) --->\n" +
      repeat("z", 997) + "...";
  EXPECT_EQ(render_messages_for_log(msgs), want);
  std::vector<LlmMessage> many(30, UserMessage{repeat("q", 1000)});
  EXPECT_EQ(utf8::count(render_messages_for_log(many)), 20000u);
}

TEST(LlmRecords, ToolCallArguments) {
  std::unordered_map<uint32_t, PartialToolCall> ok = {{3, {"i", "n", "{}"}}};
  auto r = parse_tool_call_arguments(ok);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)[0].first, 3u);
  EXPECT_EQ((*r)[0].second.arguments, nlohmann::json::object());
  EXPECT_TRUE(parse_tool_call_arguments({{0, {"i", "n", "[1] \n"}}}).has_value());
  auto repeated = parse_tool_call_arguments({{0, {"i", "n", R"({"a":1,"a":2})"}}});
  ASSERT_TRUE(repeated.has_value());
  EXPECT_EQ((*repeated)[0].second.arguments, (nlohmann::json{{"a", 2}}));
  for (const char* bad : {"", "{\"a\":1", "[1] x"}) {
    auto e = parse_tool_call_arguments({{0, {"i", "search", bad}}});
    ASSERT_FALSE(e.has_value()) << bad;
    EXPECT_EQ(e.error().kind, LlmError::Kind::Parse);
    EXPECT_TRUE(e.error().message.starts_with("Malformed tool call arguments for search: "));
  }
}

TEST(GatewayMessages, EncodeEveryKind) {
  using providers::wexen::build_wexen_messages;
  EXPECT_EQ(json::dump_sorted(build_wexen_messages({})), "[]");
  std::vector<LlmMessage> msgs = {
      SystemMessage{"s", std::nullopt},
      UserMessage{std::string("plain")},
      UserMessage{std::vector<ContentPart>{}},
      AssistantMessage{"", {}},
      AssistantMessage{"t", {ToolCall{"c", "f", "quoted"}}},
  };
  EXPECT_EQ(json::dump_sorted(build_wexen_messages(msgs)),
            R"([{"content":"s","role":"system"},{"content":"plain","role":"user"},)"
            R"({"content":[],"role":"user"},{"content":"","role":"assistant"},)"
            R"({"content":"t","role":"assistant","tool_calls":[{"function":{"arguments":)"
            R"("\"quoted\"","name":"f"},"id":"c","type":"function"}]}])");
}

TEST(ContextLength, Phrases) {
  struct Case {
    std::string text;
    bool hit;
  };
  for (const Case& c : {
           Case{"This model's Maximum context length is 8192 tokens", true},
           Case{R"({"error":{"code":"context_length_exceeded"}})", true},
           Case{"CONTEXT WINDOW", true},
           Case{"context-window exceeded", false},
           Case{"prompt was too long", false},
           Case{"input exceeds context limit", true},
           Case{"input exceeded context limit", false},
           Case{"rate limit exceeded", false},
           Case{"insufficient credits", false},
           Case{"too many to\xE2\x84\xAA"
                "ens",
                true},  // KELVIN SIGN lower-cases to k
           Case{"", false},
       }) {
    EXPECT_EQ(is_context_length_error(c.text), c.hit) << c.text;
  }
}

}  // namespace
}  // namespace kestrin::llm
