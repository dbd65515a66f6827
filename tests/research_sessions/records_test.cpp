/*
 * Checks how stored session and step rows become API records and then JSON text. Rows are built in
 * memory, converted, dumped and compared as exact strings, so key order, nulls and empty lists
 * count as much as the values. Rows whose texts cannot be read must still give a record, with a
 * warning caught by a log sink, while a session row without a project gives an error instead. The
 * longest test runs each step through two writers, one that builds a record first and one that
 * appends straight to a string, and requires the same bytes and the same warnings from both.
 */
#include <gtest/gtest.h>

#include "common/logging.hpp"
#include "handlers/research_sessions/types.hpp"
#include "json/json.hpp"
#include "json/long_strings.hpp"

namespace kestrin::handlers::research_sessions::types {
namespace {

// value() throws on a text that does not parse, so a mistyped time fails the test instead of being
// compared as some other time.
db::Timestamp at(std::string_view text) { return db::parse_timestamp(text).value(); }

// The baseline that the session tests alter one field at a time. name and team_id stay unset,
// which is why the expected JSON shows them as null.
db::ResearchSessionRow session_row() {
  db::ResearchSessionRow row;
  row.id = "s1";
  row.prompt = "Why?";
  row.status = "waiting_for_answer";
  row.created_at = at("2024-01-02 03:04:05.678");
  row.updated_at = at("2024-01-02 03:04:06");
  // Three elements go in and two are expected out: the one without a type is dropped, and the
  // figure, which has no "light", gets that key as null.
  row.thumbnails_json =
      R"([{"type":"figure","dark":"d"},{"dark":"no type"},{"type":"table","columns":["a"],"data":[{"a":1}]}])";
  row.is_example = false;
  row.project_id = "p1";
  return row;
}

// The parameter is ordered_json because it keeps keys in insertion order; a plain nlohmann::json
// would sort them and the order checks would mean nothing.
std::string dump(const nlohmann::ordered_json& j) { return kestrin::json::dump_ordered(j); }

TEST(SessionRecord, WritesEveryKeyInOrder) {
  agent::run::session_phase::SessionPhaseRegistry phases;
  phases.set_session_phase("s1", "running_code");
  // The file names come from the caller, not from the row, and the repeated "a.csv" must survive.
  // The phase is looked up under the row's id, so the "s1" registered above has to match the one
  // in session_row().
  auto session = session_response_from_row(session_row(), {"a.csv", "a.csv"}, &phases);
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(dump(to_json(*session)),
            R"({"id":"s1","prompt":"Why?","name":null,"status":"waiting_for_answer",)"
            R"("created_at":"2024-01-02T03:04:05Z","updated_at":"2024-01-02T03:04:06Z",)"
            R"("uploaded_filenames":["a.csv","a.csv"],"current_phase":"running_code",)"
            R"("thumbnails":[{"type":"figure","dark":"d","light":null},)"
            R"({"type":"table","columns":["a"],"data":[{"a":1}]}],"team_id":null,)"
            R"("is_example":false,"project_id":"p1"})");

  db::ResearchSessionRow bare = session_row();
  // Thumbnails that are not JSON must cost only the thumbnails: the record is still made, with an
  // empty list.
  bare.thumbnails_json = "not json";
  bare.name = "Named";
  bare.team_id = "t1";
  bare.is_example = true;
  // Without a registry there is nowhere to look up a phase, so current_phase is written as null.
  auto other = session_response_from_row(std::move(bare), {}, nullptr);
  ASSERT_TRUE(other.has_value());
  // The reply is one flat object: step_id comes first and the session's keys follow beside it, not
  // nested under a key of their own.
  SendMessageResponse reply{"step-9", *other};
  EXPECT_EQ(dump(to_json(reply)),
            R"({"step_id":"step-9","id":"s1","prompt":"Why?","name":"Named",)"
            R"("status":"waiting_for_answer","created_at":"2024-01-02T03:04:05Z",)"
            R"("updated_at":"2024-01-02T03:04:06Z","uploaded_filenames":[],"current_phase":null,)"
            R"("thumbnails":[],"team_id":"t1","is_example":true,"project_id":"p1"})");
}

TEST(SessionRecord, StoredTextsThatDoNotFitReadAsErrorWithOneWarning) {
  log::CaptureSink logs;
  // Matching is exact, so "Running" with a capital is as unknown as the empty text. The third pair
  // is a known status and shows that a good row adds no warning.
  for (auto [stored, written] : std::vector<std::pair<std::string, std::string>>{
           {"Running", "error"}, {"", "error"}, {"waiting_for_answer", "waiting_for_answer"}}) {
    db::ResearchSessionRow row = session_row();
    row.status = stored;
    auto session = session_response_from_row(std::move(row), {}, nullptr);
    ASSERT_TRUE(session.has_value());
    EXPECT_EQ(session_status_text(session->status), written) << stored;
  }
  EXPECT_EQ(logs.count("[research_sessions] Unknown session status 'Running', defaulting to Error"),
            1u);
  // Counting by the shared part of the message gives 2 for three rows: one for "Running", one for
  // the empty text, none for "waiting_for_answer".
  EXPECT_EQ(logs.count("Unknown session status"), 2u);

  // A row without project gives no record, and nothing about its status is looked at.
  logs.clear();
  db::ResearchSessionRow orphan = session_row();
  orphan.project_id.reset();
  orphan.status = "Running";
  auto none = session_response_from_row(std::move(orphan), {}, nullptr);
  ASSERT_FALSE(none.has_value());
  // The error carries the id of the row that was refused.
  EXPECT_EQ(none.error().session_id, "s1");
  EXPECT_TRUE(logs.records().empty());
}

// The fields are filled by position, so a change to the order of the row's members must be
// followed here. The half second in the time is there to be dropped: the records show 07:08:09Z.
db::ResearchStepRow step_row(std::string type, std::string content) {
  return db::ResearchStepRow{
      "st1", "s1", 4, std::move(type), std::move(content), at("2024-05-06 07:08:09.5")};
}

TEST(StepRecord, WritesTheContentAnewWithNullsAndEmptyLists) {
  struct Case {
    std::string type, content, expected_content;
  };
  // Stored keys are mostly alphabetical while the expected ones follow the record's own order. The
  // second case shows the defaults for absent keys: filename becomes "", notes becomes [],
  // exit_code becomes 0, and the other absent ones become null.
  const Case cases[] = {
      {"human",
       R"({"content_type":"human","hidden":true,"skill_expansions":[{"builtin":true,"prompt_snapshot":"P","skill_key":"k"}],"source":"typed","text":"hi","uploaded_files":["a.csv"]})",
       R"({"content_type":"human","text":"hi","hidden":true,"uploaded_files":["a.csv"],"source":"typed","skill_expansions":[{"skill_key":"k","prompt_snapshot":"P","builtin":true}]})"},
      {"result", R"({"content_type":"result_execute_python","status":"success","code":"x=1"})",
       R"({"content_type":"result_execute_python","status":"success","title":null,"code":"x=1","filename":"","output":null,"summary":null,"elapsed_ms":null,"notes":[],"chart_review":null,"exit_code":0,"version":null})"},
      {"result",
       R"({"content_type":"result_ask_user","output":"- q1: yes","responses":[{"id":"q1","value":"yes"}],"status":"success"})",
       R"({"content_type":"result_ask_user","status":"success","output":"- q1: yes","responses":[{"id":"q1","value":"yes"}]})"},
      {"system", R"({"content_type":"system","event":"interrupted","title":"Interrupted by user"})",
       R"({"content_type":"system","event":"interrupted","message":null,"title":"Interrupted by user","detail":null})"},
  };
  for (const Case& c : cases) {
    // The expected content is spliced in without quotes, since content_json must come out as a
    // nested object and not as a string holding JSON.
    EXPECT_EQ(dump(to_json(step_to_response(step_row(c.type, c.content)))),
              R"({"id":"st1","session_id":"s1","sequence_number":4,"step_type":")" + c.type +
                  R"(","content":)" + c.expected_content +
                  R"(,"created_at":"2024-05-06T07:08:09Z"})")
        << c.content;
  }
}

TEST(StepRecord, UnreadableContentAndUnknownTypesKeepTheStep) {
  log::CaptureSink logs;
  const std::string malformed =
      R"({"content_type":"system","event":"error","message":"Malformed step content","title":null,"detail":null})";
  // Four ways to be unreadable: no content_type, no JSON at all, an unknown content_type, and a
  // known one that lacks its required text. Only the content is replaced; the id, number and type
  // still come from the row.
  for (const std::string content :
       {"{}", "not json", R"({"content_type":"bogus"})", R"({"content_type":"human"})"}) {
    StepResponse step = step_to_response(step_row("assistant", content));
    EXPECT_EQ(dump(research::step_content_ordered_json(step.content)), malformed) << content;
    EXPECT_EQ(step.id, "st1");
    EXPECT_EQ(step.sequence_number, 4);
    EXPECT_EQ(step.step_type, StepType::Assistant);
  }
  EXPECT_EQ(logs.count("[step_to_response] Failed to parse content_json for step st1: "), 4u);

  // The content here is readable, so only the step type is at fault. "Human" differs from a known
  // type by its capital alone and still falls back to system.
  for (const std::string stored : {"tool", "Human"}) {
    StepResponse step =
        step_to_response(step_row(stored, R"({"content_type":"human","text":"x"})"));
    EXPECT_EQ(step_type_text(step.step_type), "system");
    EXPECT_TRUE(logs.contains("[research_sessions] Unknown step_type '" + stored +
                              "', defaulting to System"));
  }
}

// A long text as stored: compact, line breaks and quotes escaped as the writers escape them.
std::string long_text(std::string_view unit, size_t bytes = 3000) {
  // Whole units are added until the size is reached, so an escape or a multi-byte character is
  // never cut in two and the result may run slightly past the limit. The unit must not be empty,
  // or the loop would not end.
  std::string text;
  while (text.size() < bytes) text += unit;
  return text;
}

// Adds the quotes and escapes nothing: the argument must already be in JSON's escaped form. This
// also lets the cases below pass in invalid bytes unchanged.
std::string token(std::string_view raw) { return "\"" + std::string(raw) + "\""; }

// The record-building path is the reference and append_step_json is measured against it, so this
// test shows that the two agree, not what the right text is.
TEST(StepRecord, CopiedLongTextsGiveTheTextWrittenAnew) {
  const std::string plain = token(long_text(R"(print(\"x\")\n\tdf.head()\b\f\r\u001f\u0000 )"));
  const std::string unicode = token(long_text("Résumé 漢字 😀 \\n "));
  struct Case {
    std::string name, type, content;
    // This tells whether long texts are found, not whether the content is readable. "cut off" and
    // "missing text" keep true: their long text is set aside, yet the step still ends as malformed
    // content.
    bool copies = true;  // whether long texts are copied rather than written anew
  };
  const Case cases[] = {
      {"human", "human",
       R"({"content_type":"human","hidden":false,"skill_expansions":[{"builtin":false,"prompt_snapshot":)" +
           plain + R"(,"skill_key":"k"}],"source":"typed","text":)" + plain +
           R"(,"uploaded_files":["a.csv"]})"},
      {"assistant with blocks", "assistant",
       R"({"content_type":"assistant","hidden":false,"parsed":[{"code":)" + plain +
           R"(,"filename":null,"title":"T","type":"execute_python"},{"text":)" + unicode +
           R"(,"type":"thinking"},{"context":null,"follow_up_prompt":null,"follow_ups":[],"limitations":[)" +
           plain + R"(],"methodology":null,"type":"done"}],"premature_done":false,"text":)" +
           plain + "}"},
      {"execute python with a free output", "result",
       R"({"chart_review":{"fix_suggestion":)" + plain +
           R"(,"has_issues":true,"issue_summary":null},"code":)" + plain +
           R"(,"content_type":"result_execute_python","elapsed_ms":12,"exit_code":0,"filename":"a.py","notes":[{"text":)" +
           unicode + R"(,"type":"finding"}],"output":{"b":[1.5,-0,1e300,)" + plain +
           R"(],"a":{"z":)" + unicode + R"(,"y":null},)" + plain +
           R"(:true},"status":"success","summary":)" + plain + R"(,"title":null,"version":3})"},
      {"writeup", "result",
       R"({"code":)" + plain +
           R"(,"content_type":"result_writeup","exit_code":1,"filename":"w.md","notes":[],"output":)" +
           plain + R"(,"status":"error"})"},
      {"app", "result",
       R"({"code":)" + plain +
           R"(,"content_type":"result_flarn_app","exit_code":0,"filename":"app.py","output":)" +
           plain + R"(,"port":8501,"screenshot":)" +
           token("data:image/png;base64," + long_text("iVBORw0KGgo")) + R"(,"status":"success"})"},
      {"answers", "result",
       R"({"content_type":"result_ask_user","output":)" + plain + R"(,"responses":[)" + unicode +
           R"(,{"id":"q1","value":)" + plain + R"(}],"status":"success"})"},
      {"read file", "result",
       R"({"code":)" + plain +
           R"(,"content_type":"result_read_file","error":null,"path":"a.py","status":"success","version":2})"},
      {"dependencies", "result",
       R"({"action":"install","content_type":"result_dependencies","dependencies":["pandas"],"output":)" +
           plain + R"(,"promoted":true,"status":"success"})"},
      {"credential", "result",
       R"({"content_type":"result_set_credential","output":)" + plain + R"(,"status":"success"})"},
      {"unknown step type", "thought",
       R"({"content_type":"result_set_credential","output":)" + plain + R"(,"status":"success"})"},
      {"system", "system",
       R"({"content_type":"system","detail":)" + plain + R"(,"event":"error","message":)" +
           unicode + "}"},
      {"written order, white space, repeated key, unknown long key", "human",
       "{ \"content_type\" : \"human\" ,\n \"text\" : " + plain + " , \"text\"\t:\r" + unicode +
           ", " + token(long_text("k")) + ": " + plain + " }"},
      // Texts in forms the writers never use: escapes of printable and non-ASCII characters, and
      // of a slash; they are read and written anew, beside the long texts that can be copied.
      {"escapes the writers do not use", "human",
       R"({"content_type":"human","source":)" + token(long_text(R"(\u00e9)")) + R"(,"text":)" +
           plain + R"(,"uploaded_files":[)" + token(long_text(R"(\ud83d\ude00)")) + "," +
           token(long_text(R"(a\/)")) + "," + token(long_text(R"(\u001F)")) + "," +
           token(long_text(R"(\u0041)")) + "," + token(long_text(R"(\u000a)")) + "]}"},
      // U+0000 U+0001, the start of a stand-in, keeps the whole step from being copied.
      {"stand-in start in a text", "human",
       R"({"content_type":"human","text":)" + token("\\u0000\\u00011" + long_text("x")) + "}",
       false},
      {"stand-in start in a key", "result",
       R"({"content_type":"result_execute_python","output":{"\u0000\u00010":1},"status":"s","summary":)" +
           plain + "}",
       false},
      // Unreadable contents are answered as the malformed system content, each with its warning.
      {"invalid UTF-8", "human",
       R"({"content_type":"human","text":)" + token(long_text("ok \xC3\x28 \xFF")) + "}", false},
      {"long text of invalid UTF-8 beside one to copy", "human",
       R"({"content_type":"human","source":)" + token(long_text("\xE2\x82")) + R"(,"text":)" +
           plain + "}"},
      {"raw control character", "human",
       R"({"content_type":"human","text":)" + token(long_text("tab\there")) + "}", false},
      {"cut off", "human", R"({"content_type":"human","text":)" + plain},
      {"long unknown content type", "human",
       R"({"content_type":)" + token(long_text("human")) + R"(,"text":)" + plain + "}"},
      {"missing text", "human", R"({"content_type":"human","source":)" + plain + "}"},
      {"text of another kind", "assistant",
       R"({"content_type":"assistant","parsed":[{"code":)" + plain +
           R"(,"type":"execute_python"}],"text":12})"},
      {"trailing text", "human", R"({"content_type":"human","text":)" + plain + "} " + plain},
      {"short texts only", "human", R"({"content_type":"human","text":"hi"})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Guards the comparison below: if no long text were set aside where one is expected, both
    // paths could agree without the copying ever being exercised. The 3000-byte texts count at
    // this limit, and "hi" does not.
    EXPECT_EQ(kestrin::json::LongStrings::set_aside(c.content, 128).count() > 0, c.copies);
    db::ResearchStepRow row = step_row(c.type, c.content);
    // The quotes and the accented letter make the id need correct escaping in the JSON, and the id
    // also appears in the warning for unreadable content.
    row.id = "st \"1\" é";
    log::CaptureSink logs;
    const std::string built = dump(to_json(step_to_response(row)));
    // Taken as a copy before the sink is cleared, because the same sink then collects the warnings
    // of the other path.
    const auto built_records = logs.records();
    logs.clear();
    // Both from a row read out and from a row read in place, as the steps route reads them.
    const db::ResearchStepView in_place{row.id,           row.session_id, row.sequence_number,
                                        row.step_type,    row.content_json, row.created_at};
    for (bool view : {false, true}) {
      SCOPED_TRACE(view ? "in place" : "read out");
      logs.clear();
      // The string starts with a character of its own, so a writer that overwrote it instead of
      // appending would fail. substr(1) takes that character off again before the comparison.
      std::string copied = "[";
      if (view) {
        append_step_json(copied, in_place);
      } else {
        append_step_json(copied, row);
      }
      EXPECT_EQ(copied.substr(1), built);
      const auto copied_records = logs.records();
      // An ASSERT, because the loop below indexes both lists by the same position; with different
      // sizes it could read past the end.
      ASSERT_EQ(copied_records.size(), built_records.size());
      for (size_t i = 0; i < built_records.size(); ++i) {
        EXPECT_EQ(copied_records[i].message, built_records[i].message);
      }
    }
  }
}

TEST(UploadedFilenames, TakesTheTextElementsInStepOrder) {
  // The first row yields "first" and "second", skipping the number, the null and the object. The
  // next four yield nothing and stop nothing: no JSON, no key, a value that is not a list, and a
  // top level that is not an object.
  std::vector<db::ResearchStepRow> steps = {
      step_row("human", R"({"uploaded_files":["first",3,null,"second",{"a":1}]})"),
      step_row("human", "not json"),
      step_row("human", R"({"text":"no files"})"),
      step_row("human", R"({"uploaded_files":"not a list"})"),
      step_row("human", R"(["uploaded_files"])"),
      step_row("result", R"({"uploaded_files":["first"]})"),
  };
  // "first" appears twice: names are not made unique, and the last one comes from a result step,
  // so the step type does not filter.
  EXPECT_EQ(collect_uploaded_filenames(steps),
            (std::vector<std::string>{"first", "second", "first"}));
}

TEST(ApiTime, DropsTheFraction) {
  // The fraction is cut, not rounded: .999999 stays at second 05.
  EXPECT_EQ(format_api_time(at("2024-01-02 03:04:05.999999")), "2024-01-02T03:04:05Z");
  EXPECT_EQ(format_api_time(at("1999-12-31 23:59:59")), "1999-12-31T23:59:59Z");
  EXPECT_EQ(format_api_time(at("0800-03-01 00:00:00")), "0800-03-01T00:00:00Z");
  // Every field at its widest and narrowest, a leap day, and times before 1970.
  EXPECT_EQ(format_api_time(at("2024-02-29 00:00:09")), "2024-02-29T00:00:09Z");
  EXPECT_EQ(format_api_time(at("9999-12-31 23:59:59")), "9999-12-31T23:59:59Z");
  EXPECT_EQ(format_api_time(at("0000-01-01 00:00:00")), "0000-01-01T00:00:00Z");
  // Half a second before the epoch must go down to 23:59:59. Cutting toward zero would give
  // 1970-01-01T00:00:00Z, so times before 1970 need rounding down.
  EXPECT_EQ(format_api_time(at("1969-12-31 23:59:59.5")), "1969-12-31T23:59:59Z");
  EXPECT_EQ(format_api_time(db::Timestamp{}), "1970-01-01T00:00:00Z");
}

}  // namespace
}  // namespace kestrin::handlers::research_sessions::types
