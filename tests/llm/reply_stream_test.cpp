// The reply reader: bytes in, reply out, whatever the cuts between chunks.
#include "llm/providers/reply_stream.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/logging.hpp"
#include "support/assert_ok.hpp"

namespace kestrin::llm::providers::wexen {
namespace {

struct Outcome {
  LlmResult result;
  std::vector<ReplyItem> channel;
  bool done = false;
};

// Feeds `pieces` in order, stopping where the reader says it has seen the end marker.
Outcome read(const std::vector<std::string>& pieces) {
  auto [tx, rx] = reply_channel();
  Outcome o{std::unexpected(LlmError::parse("unset")), {}, false};
  {
    ReplyReader reader(&tx);
    for (const std::string& p : pieces) {
      if (reader.push(p)) break;
    }
    o.done = reader.done();
    o.result = reader.finish();
  }
  tx.reset();
  while (auto item = rx.recv()) o.channel.push_back(*item);
  return o;
}

Outcome read_whole(const std::string& body) { return read({body}); }

std::string text_of(const LlmResult& r) {
  EXPECT_OK(r);
  if (!r) return "";
  const auto* t = std::get_if<TextResponse>(&*r);
  EXPECT_NE(t, nullptr);
  return t != nullptr ? t->text : "";
}

std::string sse_data(std::string_view json) { return "data: " + std::string(json) + "\n\n"; }
std::string delta(std::string_view text) {
  return sse_data(R"({"choices":[{"delta":{"content":")" + std::string(text) + R"("}}]})");
}

struct TextCase {
  const char* name;
  std::string body;
  std::string text;
};

class TextReplies : public ::testing::TestWithParam<TextCase> {};

TEST_P(TextReplies, GiveTheTextWhereverTheBodyIsCut) {
  const TextCase& c = GetParam();
  EXPECT_EQ(text_of(read_whole(c.body).result), c.text) << "whole body";
  // Every split into two pieces, and one byte at a time, gives the same reply.
  for (size_t cut = 0; cut <= c.body.size(); ++cut) {
    EXPECT_EQ(text_of(read({c.body.substr(0, cut), c.body.substr(cut)}).result), c.text)
        << "cut at " << cut;
  }
  std::vector<std::string> bytes;
  for (char ch : c.body) bytes.emplace_back(1, ch);
  EXPECT_EQ(text_of(read(bytes).result), c.text) << "byte by byte";
}

INSTANTIATE_TEST_SUITE_P(
    Stream, TextReplies,
    ::testing::Values(
        TextCase{"two_events", delta("Hel") + delta("lo") + "data: [DONE]\n\n", "Hello"},
        TextCase{"crlf",
                 "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\r\n\r\n" +
                     std::string("data: {\"choices\":[{\"delta\":{\"content\":\"b\"}}]}"
                                 "\r\n\r\ndata: [DONE]\r\n\r\n"),
                 "ab"},
        TextCase{"lone_cr",
                 "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\r\r" + delta("b"), "ab"},
        TextCase{"comments_and_other_fields",
                 ": keep-alive\n\nevent: message\nid: 7\n" + delta("x") + "retry: 10\n\n", "x"},
        TextCase{"data_without_blank_ignored",
                 "data:{\"choices\":[{\"delta\":{\"content\":\"no\"}}]}\n\n" + delta("yes"), "yes"},
        TextCase{"two_data_lines_in_one_event",
                 "data: {\"choices\":[{\"delta\":{\"content\":\"1\"}}]}\n"
                 "data: {\"choices\":[{\"delta\":{\"content\":\"2\"}}]}\n\n",
                 "12"},
        TextCase{"after_done_ignored", delta("a") + "data: [DONE]\n\n" + delta("b"), "a"},
        TextCase{"no_done_marker", delta("a") + delta("b"), "ab"},
        TextCase{"unterminated_last_event",
                 delta("a") + "data: {\"choices\":[{\"delta\":"
                              "{\"content\":\"b\"}}]}\n",
                 "a"},
        TextCase{"non_ascii_split", delta("h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80"),
                 "h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80"},
        TextCase{"invalid_utf8_replaced",
                 delta("a\xFF"
                       "b\xE2\x82"
                       "c"),
                 "a\xEF\xBF\xBD"
                 "b\xEF\xBF\xBD"
                 "c"},
        TextCase{"not_json_skipped", "data: {not json\n\n" + delta("ok"), "ok"},
        TextCase{"empty_data_skipped", "data: \n\n" + delta("ok"), "ok"},
        TextCase{"only_first_choice",
                 sse_data(R"({"choices":[{"delta":{"content":"a"}},{"delta":{"content":"b"}}]})"),
                 "a"},
        TextCase{"odd_shapes_no_effect",
                 sse_data("[1,2]") + sse_data(R"({"choices":{}})") +
                     sse_data(R"({"choices":[{}]})") +
                     sse_data(R"({"choices":[{"delta":{"content":5}}]})") + sse_data("\"text\"") +
                     delta("z"),
                 "z"},
        TextCase{"empty_body", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReplyStream, ForwardsTextLiveAfterOneStartMarker) {
  Outcome o = read({delta("Hel"), delta("lo"), delta(""), "data: [DONE]\n\n"});
  ASSERT_EQ(o.channel.size(), 4u);
  EXPECT_EQ(o.channel[0], std::nullopt);
  EXPECT_EQ(o.channel[1], "Hel");
  EXPECT_EQ(o.channel[2], "lo");
  EXPECT_EQ(o.channel[3], "");
  EXPECT_TRUE(o.done);
}

TEST(ReplyStream, WarnsOnceForAChunkThatIsNotJson) {
  log::CaptureSink logs;
  std::string long_data = "{" + std::string(300, 'x');
  read_whole("data: " + long_data + "\n\n" + delta("a"));
  ASSERT_EQ(logs.count("LLM SSE: failed to parse chunk: "), 1u);
  auto records = logs.records();
  const std::string& msg = records.back().message;
  EXPECT_EQ(records.back().target, "kestrin::llm::providers::wexen");
  EXPECT_EQ(records.back().level, log::Level::Warn);
  // The data is cut to 200 bytes in the warning.
  EXPECT_NE(msg.find(" — data: " + long_data.substr(0, 200)), std::string::npos);
  EXPECT_EQ(msg.find(long_data.substr(0, 201)), std::string::npos);
}

TEST(ReplyStream, AnythingButWhiteSpaceAfterTheChunkFailsItWithTheWarning) {
  const std::string chunk = R"({"choices":[{"delta":{"content":"no"}}]})";
  const std::string trailers[] = {std::string("\0junk", 5), std::string(1, '\0'), " x",
                                  R"({"choices":[]})"};
  for (const std::string& trailer : trailers) {
    SCOPED_TRACE(testing::PrintToString(trailer));
    log::CaptureSink logs;
    Outcome o = read_whole("data: " + chunk + trailer + "\n\n" + delta("yes"));
    EXPECT_EQ(text_of(o.result), "yes");
    EXPECT_EQ(logs.count("LLM SSE: failed to parse chunk: trailing characters after the JSON"), 1u);
  }
  // White space after the value is no trailer.
  log::CaptureSink logs;
  EXPECT_EQ(text_of(read_whole("data: " + chunk + " \t\n\n").result), "no");
  EXPECT_EQ(logs.count("failed to parse chunk"), 0u);
}

struct UsageCase {
  const char* name;
  std::vector<std::string> chunks;
  LlmUsage usage;
  bool truncated;
};

class UsageAndFinish : public ::testing::TestWithParam<UsageCase> {};

TEST_P(UsageAndFinish, AreGathered) {
  std::string body;
  for (const auto& c : GetParam().chunks) body += sse_data(c);
  Outcome o = read_whole(body);
  ASSERT_TRUE(o.result.has_value());
  const auto& t = std::get<TextResponse>(*o.result);
  EXPECT_EQ(t.usage, GetParam().usage);
  EXPECT_EQ(t.was_truncated, GetParam().truncated);
}

INSTANTIATE_TEST_SUITE_P(
    Stream, UsageAndFinish,
    ::testing::Values(
        UsageCase{"none", {R"({"choices":[{"delta":{"content":"a"}}]})"}, {0, 0}, false},
        UsageCase{"prompt_and_completion_names",
                  {R"({"choices":[],"usage":{"prompt_tokens":10,"completion_tokens":3}})"},
                  {10, 3},
                  false},
        UsageCase{"later_wins_zero_keeps",
                  {R"({"usage":{"input_tokens":1,"output_tokens":2}})",
                   R"({"usage":{"input_tokens":5,"output_tokens":0}})",
                   R"({"usage":{"input_tokens":0,"output_tokens":0}})"},
                  {5, 0},
                  false},
        UsageCase{"null_first_key_blocks_fallback",
                  {R"({"usage":{"input_tokens":null,"prompt_tokens":10,"output_tokens":4}})"},
                  {0, 4},
                  false},
        UsageCase{"negative_and_float_count_zero",
                  {R"({"usage":{"input_tokens":-1,"output_tokens":2.0,"completion_tokens":9}})",
                   R"({"usage":{"input_tokens":4294967297,"output_tokens":1}})"},
                  {1, 1},
                  false},
        UsageCase{"length_sticks",
                  {R"({"choices":[{"finish_reason":"length"}]})",
                   R"({"choices":[{"finish_reason":"stop"}]})"},
                  {0, 0},
                  true},
        UsageCase{"max_tokens", {R"({"choices":[{"finish_reason":"max_tokens"}]})"}, {0, 0}, true},
        UsageCase{"stop", {R"({"choices":[{"finish_reason":"stop"}]})"}, {0, 0}, false}),
    [](const auto& info) { return std::string(info.param.name); });

std::string call(std::string_view fields) {
  return sse_data(R"({"choices":[{"delta":{"tool_calls":[)" + std::string(fields) + "]}}]}");
}

TEST(ReplyStream, AssemblesToolCallsByIndex) {
  std::string body =
      delta("thinking ") +
      call(R"({"index":1,"id":"c1","function":{"name":"second","arguments":"{\"b\""}})") +
      call(R"({"index":0,"id":"c0","function":{"name":"first","arguments":"{}"}})") +
      call(R"({"index":1,"id":"","function":{"name":"","arguments":":2}"}})") +
      sse_data(R"({"usage":{"input_tokens":7,"output_tokens":8}})");
  for (size_t size : {body.size(), size_t{1}, size_t{7}}) {
    std::vector<std::string> pieces;
    for (size_t i = 0; i < body.size(); i += size) pieces.push_back(body.substr(i, size));
    Outcome o = read(pieces);
    ASSERT_OK(o.result);
    const auto* r = std::get_if<ToolCallsResponse>(&*o.result);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->tool_calls.size(), 2u);
    EXPECT_EQ(r->tool_calls[0], (ToolCall{"c0", "first", nlohmann::json::object()}));
    EXPECT_EQ(r->tool_calls[1], (ToolCall{"c1", "second", {{"b", 2}}}));
    EXPECT_EQ(r->usage, (LlmUsage{7, 8}));
    // The text was still forwarded while it streamed.
    ASSERT_EQ(o.channel.size(), 2u);
    EXPECT_EQ(o.channel[1], "thinking ");
  }
}

TEST(ReplyStream, ToolCallWithoutIndexBelongsToIndexZero) {
  Outcome o = read_whole(call(R"({"id":"a","function":{"name":"f","arguments":"[1"}})") +
                         call(R"({"index":0,"function":{"arguments":"]"}})"));
  ASSERT_TRUE(o.result.has_value());
  const auto& r = std::get<ToolCallsResponse>(*o.result);
  ASSERT_EQ(r.tool_calls.size(), 1u);
  EXPECT_EQ(r.tool_calls[0].arguments, nlohmann::json::parse("[1]"));
}

TEST(ReplyStream, ToolCallArgumentsThatAreNotJsonFailTheReply) {
  for (std::string args : {"", R"({\"a\":1)"}) {
    Outcome o = read_whole(
        call(R"({"index":0,"id":"x","function":{"name":"lookup","arguments":")" + args + "\"}}"));
    ASSERT_FALSE(o.result.has_value()) << args;
    EXPECT_EQ(o.result.error().kind, LlmError::Kind::Parse);
    EXPECT_TRUE(o.result.error().message.starts_with("Malformed tool call arguments for lookup: "))
        << o.result.error().message;
  }
}

}  // namespace
}  // namespace kestrin::llm::providers::wexen
