// The reviewer's reply grammar, the notes' prompt and persistence rules, and the partial output
// updates, against the fake gateway and a real database.
#include <gtest/gtest.h>

#include "agent/code_steps/artifact_promotion/artifact_promotion.hpp"
#include "agent/code_steps/chart_review/review.hpp"
#include "agent/code_steps/note_generation/service.hpp"
#include "common/logging.hpp"
#include "fixture.hpp"
#include "support/assert_ok.hpp"

namespace kestrin::agent {
namespace {

using code_steps::chart_review::review::ChartReviewResult;
using nlohmann::json;
namespace notes = code_steps::note_generation::service;

// Checks reading a reviewer's reply, building the notes prompt, saving notes and the partial
// update of an output row. SetUp seeds one output row, o-1, with 'old summary' and 'old notes', so
// a test can tell a column left alone from one that was written. Tests add step rows with chosen
// content, call the code under test directly, then read the rows back and compare exact text.
// Gateway replies are scripted by prompt source before the call that uses them. Log lines are
// captured because skipped and failed saves are told apart by their wording.
class NotesReviewTest : public test::CodeStepsTest {
 protected:
  // The base SetUp has to run first, since the insert needs its migrated database.
  void SetUp() override {
    CodeStepsTest::SetUp();
    exec(
        "INSERT INTO project_artifact_outputs (id, artifact_version_id, status, summary, "
        "notes_json, created_at) VALUES ('o-1', 'v-1', 'success', 'old summary', 'old notes', "
        "'2026-01-01 00:00:00')");
  }
  // The sequence number is the count of rows in the whole table, so steps added in turn to an
  // empty table get 0, 1, 2. The content is stored as given without being parsed, which lets a
  // test plant a step that is not JSON.
  void add_step(const std::string& id, const std::string& content) {
    exec(
        "INSERT INTO research_steps (id, session_id, sequence_number, step_type, content_json, "
        "created_at) VALUES (?, ?, (SELECT COUNT(*) FROM research_steps), 'result', ?, "
        "'2026-01-01 00:00:00')",
        {id, session_, content});
  }
  // Gives the raw stored text, so comparisons also catch a change in key order or spacing.
  std::optional<std::string> step_text(const std::string& id) {
    return text("SELECT content_json FROM research_steps WHERE id = ?", {id});
  }
  // The column name is spliced into the SQL because a bind can stand only for a value, so pass a
  // literal column name.
  std::optional<std::string> output(const char* column) {
    return text(std::string("SELECT ") + column +
                " FROM project_artifact_outputs WHERE id = 'o-1'");
  }
};

TEST(ReviewReply, IsReadLeniently) {
  // Row by row: a fenced reply is unwrapped; a string flag counts as true in any letter case, a
  // null field stays unset while an empty string is kept; the number 1 is not true and a
  // non-string description becomes empty; the last of two duplicate keys wins; prose and a JSON
  // array both give the default review.
  struct {
    const char* reply;
    ChartReviewResult review;
  } cases[] = {
      {"```json\n{\"description\": \"Bars\", \"has_issues\": false}\n```", {"Bars", false, {}, {}}},
      {R"({"has_issues": "tRuE", "issue_summary": null, "fix_suggestion": ""})",
       {"", true, {}, ""}},
      {R"({"has_issues": 1, "description": 5, "issue_summary": "x"})", {"", false, "x", {}}},
      {R"({"has_issues": true, "has_issues": false})", {"", false, {}, {}}},
      {"The chart looks fine to me.", {}},
      {"[true]", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(code_steps::chart_review::review::parse_review_reply(c.reply), c.review) << c.reply;
  }
  // Created after the table has run, so the unreadable replies above do not enter the count
  // checked below.
  log::CaptureSink logs;
  // 200 characters is well past the 80 that the log line shows before its dots; the result itself
  // must keep all 200.
  std::string long_description(200, 'd');
  auto r = code_steps::chart_review::review::parse_review_reply(
      json({{"description", long_description}, {"has_issues", false}}).dump());
  EXPECT_EQ(r.description, long_description);
  EXPECT_TRUE(logs.contains(
      "Review: parsed — has_issues=false description=" + std::string(80, 'd') + "..."));
  (void)code_steps::chart_review::review::parse_review_reply("prose");
  EXPECT_EQ(
      logs.count("Review: failed to parse LLM response as JSON object, returning safe default"),
      1u);
}

TEST_F(NotesReviewTest, AFailedReviewCallGivesTheDefaultReview) {
  script_reply("FLARN_APP_REVIEW", fakes::GatewayReply::with_status(400, R"({"error":"bad"})"));
  log::CaptureSink logs;
  // A failed call comes back as an ordinary default review, not as an error, so the log line is
  // the sign that tells it from a review that found nothing.
  auto r = code_steps::chart_review::review::build_app_review_prompt(
      {llm_, nullptr}, *pool_, std::nullopt, "app code", "started", "");
  EXPECT_EQ(r, ChartReviewResult{});
  EXPECT_TRUE(logs.contains("Review: LLM call failed: "));
  auto bodies = gateway_bodies("FLARN_APP_REVIEW");
  // One recorded body also shows that a 400 is not sent again.
  ASSERT_EQ(bodies.size(), 1u);
  // The system prompt is message 0, so the user's parts are found in message 1.
  const json& parts = bodies[0]["messages"][1]["content"];
  ASSERT_EQ(parts.size(), 1u);  // no screenshot, no image part
  EXPECT_EQ(
      parts[0]["text"],
      "Code that produced this Flarn app:\n```python\napp code\n```\n\nRun output:\nstarted\n\n"
      "Now look at the screenshot of the running app and review it.");
}

TEST(NotesPrompt, UserContextAndSummary) {
  // With no user context the two fixed texts are joined by a single newline and no empty
  // user_context block appears.
  EXPECT_EQ(notes::notes_system_prompt(""), std::string(notes::note_generation_prompt()) + "\n" +
                                                std::string(notes::note_response_format()));
  std::string with = notes::notes_system_prompt("Write in French.");
  EXPECT_NE(with.find("\n<user_context>\nThe user has provided the following context."),
            std::string::npos);
  // The context block goes between the two fixed texts, so the response format stays the last
  // thing in the prompt.
  EXPECT_TRUE(with.ends_with("\n\nWrite in French.\n</user_context>\n\n" +
                             std::string(notes::note_response_format())));
  // A missing summary is spelled out as (none). The time is passed in as text, which keeps the
  // expected prompt fixed.
  EXPECT_EQ(notes::notes_user_text("c", std::nullopt, "2026-01-02 03:04"),
            "Code:\n```python\nc\n```\n\nResult summary:\n(none)\n\nFor reference, the datetime "
            "is currently 2026-01-02 03:04 (UTC).");
}

TEST_F(NotesReviewTest, PersistenceFollowsTheStepKindAndWhatIsGiven) {
  const std::vector<research::NoteItem> two = {{"finding", "F"}, {"methodology", "M"}};
  // Starts with its keys out of order and an old note, so the result shows that the notes are
  // replaced, not appended to, and that the object is written back with sorted keys while status
  // survives.
  add_step(
      "py",
      R"({"status":"success", "content_type":"result_execute_python","notes":[{"type":"x","text":"old"}]})");
  add_step("app", R"({"content_type":"result_flarn_app","notes":[]})");
  add_step("bad", "not json");

  log::CaptureSink logs;
  notes::persist_notes(*pool_, two, "o-1", std::string("py"), std::string("S"));
  EXPECT_EQ(
      step_text("py"),
      R"({"content_type":"result_execute_python","notes":[{"text":"F","type":"finding"},{"text":"M","type":"methodology"}],"status":"success"})");
  EXPECT_EQ(output("summary"), "S");
  EXPECT_EQ(output("notes_json"),
            R"([{"text":"F","type":"finding"},{"text":"M","type":"methodology"}])");
  EXPECT_TRUE(logs.contains("GenerateNotes: persisted 2 note(s) for step py"));

  // This content type takes no notes, so the step keeps its empty list even though two notes were
  // passed.
  notes::persist_notes(*pool_, two, "o-1", std::string("app"), std::nullopt);
  EXPECT_EQ(step_text("app"), R"({"content_type":"result_flarn_app","notes":[]})");
  EXPECT_TRUE(logs.contains(
      "GenerateNotes: skipping persist for step app with content_type=result_flarn_app"));
  notes::persist_notes(*pool_, two, "o-1", std::string("bad"), std::nullopt);
  EXPECT_EQ(step_text("bad"), "not json");
  // Content that cannot be parsed counts as having an empty content type and takes the same skip
  // path as the app step.
  EXPECT_TRUE(logs.contains("GenerateNotes: skipping persist for step bad with content_type="));
  notes::persist_notes(*pool_, two, "o-1", std::string("gone"), std::nullopt);
  EXPECT_TRUE(logs.contains("GenerateNotes: step gone not found in DB, skipping persist"));

  // No notes: only the summary is written; the notes column keeps its value.
  notes::persist_notes(*pool_, {}, "o-1", std::string("py"), std::string("S2"));
  EXPECT_EQ(output("summary"), "S2");
  EXPECT_EQ(output("notes_json"),
            R"([{"text":"F","type":"finding"},{"text":"M","type":"methodology"}])");
  // An empty list does not clear the step's notes either.
  EXPECT_NE(step_text("py")->find("\"F\""), std::string::npos);
}

// A step that cannot be read and one that cannot be written are told apart, and neither changes.
TEST_F(NotesReviewTest, AFailedReadOrWriteOfTheStepIsToldAsSuchAndChangesNothing) {
  const std::vector<research::NoteItem> one = {{"finding", "F"}};
  // Left by an older build as bytes, not text.
  exec(
      "INSERT INTO research_steps (id, session_id, sequence_number, step_type, content_json, "
      "created_at) VALUES ('blob', ?, 100, 'result', X'7B7D', '2026-01-01 00:00:00')",
      {session_});
  add_step("locked", R"({"content_type":"result_execute_python"})");
  // The trigger lets the step be read but aborts its update, which separates a failed write from a
  // failed read. Its message must reach the log line.
  exec(
      "CREATE TRIGGER refuse_step BEFORE UPDATE ON research_steps WHEN OLD.id = 'locked' BEGIN "
      "SELECT RAISE(ABORT, 'refused by the test'); END");
  const struct {
    std::string step;
    std::string said;
  } cases[] = {
      {"blob", "GenerateNotes: failed to persist notes for step blob: DB query failed: "},
      {"locked",
       "GenerateNotes: failed to persist notes for step locked: DB update failed: refused by the "
       "test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    // quote() renders the value as an SQL literal, so bytes can be compared as text and a change
    // of storage type would show as well.
    const auto before = text("SELECT quote(content_json) FROM research_steps WHERE id = ?", {c.step});
    // A fresh sink for each case keeps the failure count at one per step.
    log::CaptureSink logs;
    notes::persist_notes(*pool_, one, "o-1", c.step, std::nullopt);
    EXPECT_TRUE(logs.contains(c.said, "kestrin::agent::note_generation::service"));
    EXPECT_EQ(logs.count("GenerateNotes: failed to persist notes for step"), 1u);
    EXPECT_EQ(text("SELECT quote(content_json) FROM research_steps WHERE id = ?", {c.step}),
              before);
    // The output row is still written.
    EXPECT_EQ(output("notes_json"), R"([{"text":"F","type":"finding"}])");
  }
}

TEST_F(NotesReviewTest, OutputUpdatesWriteOnlyWhatIsGiven) {
  auto conn = pool_->get();
  ASSERT_OK(conn);
  using code_steps::artifact_promotion::update_artifact_output_notes;
  // The returned value is the number of rows changed: 0 when neither column is given, and also 0
  // further down when the id matches no row.
  EXPECT_EQ(code_steps::artifact_promotion::update_artifact_output_notes(conn->get(), "o-1",
                                                                         std::nullopt, std::nullopt)
                .value(),
            0);
  EXPECT_EQ(code_steps::artifact_promotion::update_artifact_output_notes(
                conn->get(), "o-1", std::string("s"), std::nullopt)
                .value(),
            1);
  // An absent value means leave the column alone, not set it to null.
  EXPECT_EQ(output("notes_json"), "old notes");
  EXPECT_EQ(code_steps::artifact_promotion::update_artifact_output_notes(
                conn->get(), "o-1", std::nullopt, std::string("[]"))
                .value(),
            1);
  EXPECT_EQ(output("summary"), "s");
  EXPECT_EQ(code_steps::artifact_promotion::update_artifact_output_notes(
                conn->get(), "none", std::string("x"), std::string("y"))
                .value(),
            0);
  // The statement text is checked without running it: both values and the id are placeholders, so
  // none of them appears in the SQL.
  EXPECT_EQ(code_steps::artifact_promotion::update_output_notes_sql("o", std::string("s"),
                                                                    std::string("n"))
                ->sql,
            "UPDATE `project_artifact_outputs` SET `summary` = ?, `notes_json` = ? WHERE "
            "(`project_artifact_outputs`.`id` = ?)");
}

TEST_F(NotesReviewTest, AFailedNotesCallStillWritesTheSummary) {
  // The existing note makes it visible if a failed call were to wipe the step's notes.
  add_step(
      "py",
      R"({"content_type":"result_execute_python","notes":[{"type":"finding","text":"kept"}]})");
  script_reply("agent_notes", fakes::GatewayReply::with_status(400, R"({"error":"bad"})"));
  notes::NotesInput in{std::string("py"), "o-1", "code", std::string("new summary"),
                       std::string(""),   "",    ""};
  auto got = notes::generate_notes({llm_, nullptr}, *pool_, in);
  EXPECT_TRUE(got.notes.empty());
  ASSERT_TRUE(got.error.has_value());
  // The summary does not depend on the model's answer, so it is saved while both copies of the
  // notes stay as they were.
  EXPECT_EQ(output("summary"), "new summary");
  EXPECT_EQ(output("notes_json"), "old notes");
  EXPECT_NE(step_text("py")->find("kept"), std::string::npos);
  // An empty picture adds no image part.
  auto bodies = gateway_bodies("agent_notes");
  ASSERT_FALSE(bodies.empty());
  EXPECT_EQ(bodies[0]["messages"][1]["content"].size(), 1u);
}

TEST_F(NotesReviewTest, MarkersGiveNoNotes) {
  // The markers are padded with spaces in one tag and newlines in the other, so they must be
  // recognised after trimming.
  script("agent_notes",
         "<notes>\n  <finding> NO_FINDING </finding>\n  <methodology>\nNO_METHODOLOGY\n"
         "</methodology>\n</notes>");
  notes::NotesInput in{std::nullopt, "o-1", "code", std::nullopt, std::nullopt, "", ""};
  log::CaptureSink logs;
  auto got = notes::generate_notes({llm_, nullptr}, *pool_, in);
  EXPECT_TRUE(got.notes.empty());
  // Empty notes without an error mean the model had nothing to report; a failed call also gives
  // empty notes but sets the error.
  EXPECT_FALSE(got.error.has_value());
  EXPECT_TRUE(logs.contains("GenerateNotes: parsed 0 note(s)"));
  EXPECT_EQ(output("summary"), "old summary");  // neither summary nor notes: no statement
}

}  // namespace
}  // namespace kestrin::agent
