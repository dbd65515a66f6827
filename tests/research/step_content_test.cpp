/*
 * Checks the JSON form of step contents, the records tagged by "content_type". Golden texts are
 * read into values and written again in both key orders, and the sorted text must read to the same
 * value as the ordered one. The other tests cover what absent keys become, which fields hold free
 * JSON, where repeated keys are tolerated, and which inputs the strict reader refuses. Errors are
 * matched by message fragment, so the wording around the fragment may change.
 */
#include "research/step_content.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/json.hpp"
#include "support/assert_ok.hpp"

namespace kestrin::research {
namespace {

// Holds no C++ value, only the two texts. The value comes from reading one of them, so a field
// lost by either the reader or the writer shows up as a text mismatch.
struct StepGolden {
  std::string stored;   // keys sorted, as the code that stores steps writes it
  std::string written;  // "content_type" first, declaration order
};

// One value of every kind, with every optional set at least once across the table.
std::vector<StepGolden> step_goldens() {
  // Rows follow the numeric order of the kinds, from human at 0 to system at 9, because the test
  // compares index and kind. Some values sit on purpose at an edge: elapsed_ms 9223372036854775807
  // is the largest signed 64-bit integer and would lose digits if it passed through a double,
  // exit_code is negative, and output and responses hold mixed JSON, nulls included. The assistant
  // row nests parsed blocks, whose keys must follow the same two orders as the step around them.
  return {
      {R"({"content_type":"human","hidden":true,"skill_expansions":[{"builtin":true,"prompt_snapshot":"Do X","skill_key":"eda"}],"source":"voice","text":"Hi é","uploaded_files":["a.csv"]})",
       R"({"content_type":"human","text":"Hi é","hidden":true,"uploaded_files":["a.csv"],"source":"voice","skill_expansions":[{"skill_key":"eda","prompt_snapshot":"Do X","builtin":true}]})"},
      {R"({"content_type":"assistant","hidden":false,"parsed":[{"code":"x","filename":null,"title":"T","type":"execute_python"},{"context":null,"follow_up_prompt":null,"follow_ups":[],"limitations":[],"methodology":null,"type":"done"}],"premature_done":true,"text":"reply"})",
       R"({"content_type":"assistant","text":"reply","premature_done":true,"parsed":[{"type":"execute_python","title":"T","filename":null,"code":"x"},{"type":"done","context":null,"methodology":null,"limitations":[],"follow_up_prompt":null,"follow_ups":[]}],"hidden":false})"},
      {R"({"chart_review":{"fix_suggestion":"Label axes","has_issues":true,"issue_summary":"Blank"},"code":"c","content_type":"result_execute_python","elapsed_ms":9223372036854775807,"exit_code":-1,"filename":"data/a.py","notes":[{"text":"**42**","type":"finding"}],"output":{"a":"x","b":[1,2.5,null]},"status":"success","summary":"s","title":"T","version":3})",
       R"({"content_type":"result_execute_python","status":"success","title":"T","code":"c","filename":"data/a.py","output":{"a":"x","b":[1,2.5,null]},"summary":"s","elapsed_ms":9223372036854775807,"notes":[{"type":"finding","text":"**42**"}],"chart_review":{"has_issues":true,"issue_summary":"Blank","fix_suggestion":"Label axes"},"exit_code":-1,"version":3})"},
      {R"({"code":"","content_type":"result_writeup","elapsed_ms":null,"exit_code":0,"filename":"","notes":[],"output":"boom","status":"error","summary":null,"title":null,"version":null})",
       R"({"content_type":"result_writeup","status":"error","title":null,"code":"","filename":"","output":"boom","summary":null,"elapsed_ms":null,"notes":[],"exit_code":0,"version":null})"},
      {R"({"chart_review":{"fix_suggestion":null,"has_issues":false,"issue_summary":null},"code":"app","content_type":"result_flarn_app","elapsed_ms":12,"exit_code":0,"filename":"apps/a.py","output":"started","port":8501,"screenshot":"data:image/png;base64,AAAA","status":"success","title":"App","version":1})", R"({"content_type":"result_flarn_app","status":"success","title":"App","code":"app","filename":"apps/a.py","output":"started","exit_code":0,"elapsed_ms":12,"port":8501,"screenshot":"data:image/png;base64,AAAA","chart_review":{"has_issues":false,"issue_summary":null,"fix_suggestion":null},"version":1})"},
      {R"({"content_type":"result_ask_user","output":"q1: a","responses":[{"id":"q1","value":"a"},null,3],"status":"success"})",
       R"({"content_type":"result_ask_user","status":"success","output":"q1: a","responses":[{"id":"q1","value":"a"},null,3]})"},
      {R"({"content_type":"result_set_credential","output":"saved","status":"success"})",
       R"({"content_type":"result_set_credential","status":"success","output":"saved"})"},
      {R"({"code":"x = 1","content_type":"result_read_file","error":null,"path":"data/a b.py","status":"success","version":2})",
       R"({"content_type":"result_read_file","status":"success","path":"data/a b.py","code":"x = 1","version":2,"error":null})"},
      {R"({"action":"install","content_type":"result_dependencies","dependencies":["pandas"],"output":"ok","promoted":true,"status":"success"})",
       R"({"content_type":"result_dependencies","status":"success","action":"install","output":"ok","dependencies":["pandas"],"promoted":true})"},
      {R"({"content_type":"system","detail":null,"event":"done","message":"Analysis complete","title":null})",
       R"({"content_type":"system","event":"done","message":"Analysis complete","title":null,"detail":null})"},
  };
}

TEST(StepContentJson, EveryKindRoundTripsInBothKeyOrders) {
  auto all = step_goldens();
  // The number is written out, so a new kind needs both a new row and a new count here.
  ASSERT_EQ(all.size(), 10u);
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(all[i].written);
    // Only the ordered text is read here, then written both ways. That the sorted text gives the
    // same value is left to StoredTextReadsToSameValue; together they close the loop between both
    // texts and the value.
    auto from_written = deserialize_step_content(all[i].written);
    ASSERT_OK(from_written);
    EXPECT_EQ(static_cast<std::size_t>(from_written->kind()), i);
    EXPECT_EQ(serialize_step_content(*from_written), all[i].written);
    EXPECT_EQ(stored_step_content_text(*from_written), all[i].stored);
  }
}

TEST(StepContentJson, StoredTextReadsToSameValue) {
  for (const auto& g : step_goldens()) {
    SCOPED_TRACE(g.stored);
    auto a = deserialize_step_content(g.written);
    auto b = deserialize_step_content(g.stored);
    ASSERT_OK(a);
    ASSERT_OK(b);
    // Compares values, not texts, so a difference that a writer would hide still fails.
    EXPECT_EQ(*a, *b);
  }
}

TEST(StepContentJson, AbsentKeysTakeTheirDefaults) {
  auto human = deserialize_step_content(R"({"content_type":"human","text":"hello"})");
  ASSERT_OK(human);
  // The whole text is compared so that each default is visible: hidden is false, both lists are
  // empty and source is "typed". Defaults are written out, so reading a sparse record and writing
  // it again makes it longer.
  EXPECT_EQ(
      serialize_step_content(*human),
      R"({"content_type":"human","text":"hello","hidden":false,"uploaded_files":[],"source":"typed","skill_expansions":[]})");

  auto result = deserialize_step_content(
      R"({"content_type":"result_execute_python","status":"error","output":"Traceback"})");
  ASSERT_OK(result);
  const auto* r = result->get_if<ExecutePythonResultContent>();
  // get_if gives a null pointer when the content is of another kind, so this check has to stop the
  // test before r is used.
  ASSERT_NE(r, nullptr);
  // The field holds a JSON value, so the expected text is wrapped as a JSON string; it is kept as
  // a string and not parsed further.
  EXPECT_EQ(r->output, nlohmann::json("Traceback"));
  // Each optional counts as true when it holds something, so the expression is false only if all
  // five are empty. A 0 or "" stored in one of them would fail here, which keeps "absent" apart
  // from "zero".
  EXPECT_FALSE(r->title || r->summary || r->elapsed_ms || r->chart_review || r->version);
  EXPECT_EQ(r->code, "");
  EXPECT_EQ(r->filename, "");
  EXPECT_TRUE(r->notes.empty());
  // The default is 0 even though status is "error": the exit code is not derived from the status.
  EXPECT_EQ(r->exit_code, 0);

  // The tag may stand anywhere; unknown members are skipped and not written again.
  auto last = deserialize_step_content(
      R"({"event":"info","message":"m","extra":{"a":[1]},"content_type":"system"})");
  ASSERT_OK(last);
  EXPECT_EQ(serialize_step_content(*last),
            R"({"content_type":"system","event":"info","message":"m","title":null,"detail":null})");

  // The agent's cut-off notice stores its detail as "details"; both spellings read as the detail,
  // "detail" first, with either reader.
  const std::pair<std::string, std::optional<std::string>> details[] = {
      {R"({"content_type":"system","details":"cut text","event":"info","message":"m",)"
       R"("title":null})",
       "cut text"},
      {R"({"content_type":"system","detail":"d","details":"cut text","event":"info"})", "d"},
      {R"({"content_type":"system","detail":null,"details":"cut text","event":"info"})",
       "cut text"},
      {R"({"content_type":"system","details":null,"event":"info"})", std::nullopt},
  };
  // Traced by row: the first has only "details" and gives "cut text"; the second has both and "d"
  // wins; in the third "detail" is null, which counts as not given, so "details" is used; in the
  // fourth the only spelling is null and the result stays empty.
  for (const auto& [text, detail] : details) {
    SCOPED_TRACE(text);
    auto strict = deserialize_step_content(text);
    ASSERT_OK(strict);
    EXPECT_EQ(strict->get_if<SystemStepContent>()->detail, detail);
    auto fast = read_step_content(*json::parse_fast(text));
    ASSERT_OK(fast);
    // Both readers must give the same value as a whole, not just the same detail, so a rule added
    // to one has to be added to the other.
    EXPECT_EQ(*fast, *strict);
  }
  // Writing uses one spelling only: the text came in with "details" and goes out with "detail".
  // The loop above has already checked that this same text can be read.
  auto notice = deserialize_step_content(details[0].first);
  EXPECT_EQ(serialize_step_content(*notice),
            R"({"content_type":"system","event":"info","message":"m","title":null,)"
            R"("detail":"cut text"})");
  // The second spelling is type-checked like the first; a number is refused, not skipped as an
  // unknown member.
  EXPECT_FALSE(deserialize_step_content(R"({"content_type":"system","details":1,"event":"i"})"));

  auto skill = deserialize_step_content(
      R"({"content_type":"human","text":"t","skill_expansions":[{"skill_key":"k","prompt_snapshot":"p"}]})");
  ASSERT_OK(skill);
  EXPECT_FALSE(skill->get_if<HumanStepContent>()->skill_expansions.at(0).builtin);

  auto review = deserialize_step_content(
      R"({"content_type":"result_flarn_app","status":"success","chart_review":{"has_issues":false,"issue_summary":""}})");
  ASSERT_OK(review);
  const auto& cr = *review->get_if<FlarnAppResultContent>()->chart_review;
  // An empty string is a value and is kept, while the key that was left out reads as nullopt.
  // Folding the two together would change what is written back, "" against null.
  EXPECT_EQ(cr.issue_summary, std::optional<std::string>(""));
  EXPECT_EQ(cr.fix_suggestion, std::nullopt);
}

TEST(StepContentJson, JsonValueFieldsKeepWhatTheyHold) {
  // One sample of each JSON shape: object, array, integer, fraction, string and boolean. The
  // string sample carries its own quotes because it is pasted into the text as JSON.
  for (const char* output :
       {R"({"k":{"n":1}})", "[1,\"two\",null]", "42", "-1.5", "\"text\"", "true"}) {
    std::string text =
        std::string(R"({"content_type":"result_execute_python","status":"success","output":)") +
        output + "}";
    auto r = deserialize_step_content(text);
    ASSERT_OK(r) << output;
    // The expected value is parsed separately by nlohmann::json, so number types and nesting must
    // survive; an output turned into text would not compare equal.
    EXPECT_EQ(*r->get_if<ExecutePythonResultContent>()->output, nlohmann::json::parse(output));
  }
  // The same key has another type in this kind: for result_flarn_app output is plain text, so an
  // object is refused and the error names the field.
  auto flarn = deserialize_step_content(
      R"({"content_type":"result_flarn_app","status":"success","output":{"k":1}})");
  ASSERT_FALSE(flarn);
  EXPECT_NE(flarn.error().message.find("`output`"), std::string::npos);
}

TEST(StepContentJson, RepeatedKeysInsideFreeValuesAreData) {
  struct Case {
    const char* text;
    const char* written;  // the value read, written again
  };
  // Inside a free value the last occurrence wins: {"a":1,"a":2} is read as {"a":2}, and this holds
  // for objects nested in arrays as well. The written text therefore has each key once.
  const Case cases[] = {
      {R"({"content_type":"result_execute_python","status":"ok","output":{"a":1,"a":2}})",
       R"("output":{"a":2})"},
      {R"({"content_type":"result_writeup","status":"ok","output":[{"x":{"k":1,"k":[2]}}]})",
       R"("output":[{"x":{"k":[2]}}])"},
      {R"({"content_type":"result_ask_user","status":"s","output":"o","responses":[{"q":"a","q":"b"}]})",
       R"("responses":[{"q":"b"}])"},
      // A member the kind does not have is skipped, repeated keys inside it too.
      {R"({"content_type":"human","text":"t","extra":{"n":1,"n":2}})", R"("text":"t")"},
  };
  for (const Case& c : cases) {
    auto r = deserialize_step_content(c.text);
    ASSERT_OK(r) << c.text;
    EXPECT_NE(serialize_step_content(*r).find(c.written), std::string::npos)
        << serialize_step_content(*r);
  }
  // The record's own keys stay refused, also next to a free value with a repeated key, and a
  // member that is free in one kind is a record field in another.
  const char* refused[] = {
      R"({"content_type":"result_execute_python","output":{"a":1,"a":2},"status":"x","status":"y"})",
      R"({"content_type":"result_execute_python","status":"x","output":1,"output":2})",
      R"({"content_type":"result_flarn_app","status":"s","output":{"a":1,"a":2}})",
      R"({"content_type":"assistant","text":"t","parsed":[{"type":"done","type":"done"}]})",
  };
  for (const char* text : refused) {
    auto r = deserialize_step_content(text);
    ASSERT_FALSE(r) << text;
    // Looking for "duplicate key" makes sure the input fails for the repetition and not for
    // something else, such as the object given as result_flarn_app output.
    EXPECT_NE(r.error().message.find("duplicate key"), std::string::npos) << r.error().message;
  }
}

TEST(StepContentJson, StrictReadingRefuses) {
  struct Case {
    const char* text;
    const char* fragment;
  };
  // The number rows sit just past the limits: 2147483648 is one more than a signed 32-bit integer
  // holds, 9223372036854775808 one more than a signed 64-bit one. 5.0 and 1e3 are whole numbers
  // but are refused, because a fraction or exponent makes the literal floating. Names are
  // case-sensitive: "Has_issues" is just an unknown member, so the error is about the missing
  // has_issues. A nested block that fails, like the unwrapped one without text, fails the whole
  // step.
  const Case cases[] = {
      {R"({"content_type":"human","content_type":"human","text":"a"})", "duplicate"},
      {R"({"content_type":"human","text":"a","text":"b"})", "duplicate"},
      {R"({"content_type":"Human","text":"a"})", "unknown variant \"Human\""},
      {R"({"content_type":"result_chart","status":"s"})", "expected one of \"human\""},
      {R"({"content_type":3,"text":"a"})", "`content_type`"},
      {R"({"text":"a"})", "missing field `content_type`"},
      {R"({"content_type":"human"})", "missing field `text`"},
      {R"({"content_type":"result_ask_user","output":"o"})", "missing field `status`"},
      {R"({"content_type":"human","text":"a","hidden":null})", "`hidden`"},
      {R"({"content_type":"result_execute_python","status":"s","exit_code":null})", "`exit_code`"},
      {R"({"content_type":"result_execute_python","status":"s","exit_code":2147483648})",
       "out of range"},
      {R"({"content_type":"result_execute_python","status":"s","exit_code":5.0})", "floating"},
      {R"({"content_type":"result_execute_python","status":"s","elapsed_ms":9223372036854775808})",
       "out of range"},
      {R"({"content_type":"result_execute_python","status":"s","elapsed_ms":12.5})", "floating"},
      {R"({"content_type":"result_execute_python","status":"s","version":1e3})", "floating"},
      {R"({"content_type":"result_dependencies","status":"s","action":"a","output":"o","promoted":"yes"})",
       "`promoted`"},
      {R"({"content_type":"human","text":"a","uploaded_files":null})", "`uploaded_files`"},
      {R"({"content_type":"human","text":"a","skill_expansions":[{"skill_key":"k"}]})",
       "missing field `prompt_snapshot`"},
      {R"({"content_type":"human","text":"a","skill_expansions":[{"skill_key":"k","prompt_snapshot":"p","builtin":"true"}]})",
       "`builtin`"},
      {R"({"content_type":"result_flarn_app","status":"s","chart_review":{"Has_issues":true}})",
       "missing field `has_issues`"},
      {R"({"content_type":"assistant","text":"r","parsed":[{"type":"done"},{"type":"unwrapped"}]})",
       "missing field `text`"},
      {R"(["result_set_credential","success","saved"])", "object"},
      {R"("human")", "object"},
      {R"({"content_type":"human","text":"a"} x)", "line 1"},
      {R"({"content_type":"human","text":"a")", "line 1"},
      {"", "line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = deserialize_step_content(c.text);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find(c.fragment), std::string::npos) << r.error().message;
  }
  // Whitespace after the closing brace is fine, so a text ending in a newline can still be read.
  EXPECT_TRUE(deserialize_step_content("{\"content_type\":\"human\",\"text\":\"a\"} \n\r\t"));
  // A NUL byte is trailing text like any other, not an end of the input.
  for (std::string_view tail : {std::string_view("\0", 1), std::string_view(" \0{}", 4)}) {
    // The tails are built with explicit lengths, 1 and 4 bytes, because a string_view made from
    // the bare literal would end at the NUL and the test would add nothing. The std::string keeps
    // the NUL and passes its full length on.
    auto r = deserialize_step_content(std::string(R"({"content_type":"human","text":"a"})") +
                                      std::string(tail));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("trailing"), std::string::npos) << r.error().message;
  }
  // The accepted side of the limits: -9223372036854775808 is the smallest signed 64-bit value, so
  // negative durations are not refused, and version may be null although exit_code may not.
  EXPECT_TRUE(deserialize_step_content(
      R"({"content_type":"result_execute_python","status":"s","version":null,"elapsed_ms":-9223372036854775808})"));
}

}  // namespace
}  // namespace kestrin::research
