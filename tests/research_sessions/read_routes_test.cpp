// The read-only routes through the real server: list, get, steps, phase; and the rename.
#include <gtest/gtest.h>

#include "common/logging.hpp"
#include "sessions_fixture.hpp"

namespace kestrin::handlers::research_sessions {
namespace {

using nlohmann::json;

// Checks what the session routes answer over HTTP against rows the fixture writes straight into
// the database. Every test starts from the same four sessions in two projects, one of them without
// a project, and compares status, body and, after a rename, the stored row. Bodies are compared
// either as exact text, which fixes key order and formatting, or as parsed JSON; a body that is
// not JSON parses to a discarded value instead of throwing.
json parse(const kestrin::test::HttpReply& r) { return json::parse(r.body, nullptr, false); }

// Keeps the order of the reply, so comparing the result with a list of ids checks the sorting as
// well as the membership.
std::vector<std::string> ids_of(const json& list) {
  std::vector<std::string> ids;
  for (const auto& s : list) ids.push_back(s["id"].get<std::string>());
  return ids;
}

class ReadRoutesTest : public SessionsTest {
 protected:
  void SetUp() override {
    SessionsTest::SetUp();
    add_project("p1");
    add_project("p2");
    // Rows are inserted out of date order, so newest first (s-new, s-other, s-old) cannot come
    // from insertion order. The orphan is the newest of all, and would lead the list if it were
    // not skipped.
    add_session("s-old", "p1", "2024-01-01 00:00:00");
    add_session("s-new", "p1", "2024-03-01 00:00:00");
    add_session("s-other", "p2", "2024-02-01 00:00:00");
    add_session("s-orphan", std::nullopt, "2024-04-01 00:00:00");
    // Step 2 is written before step 1, so a.csv ahead of b.csv in the replies shows that files
    // follow the sequence number.
    add_step("s-new", 2, "human",
             R"({"content_type":"human","text":"b","uploaded_files":["b.csv"]})");
    add_step("s-new", 1, "human",
             R"({"content_type":"human","text":"a","uploaded_files":["a.csv"]})");
    // This step has an uploaded_files key too, but it is not a human step, so its entry must not
    // show up among the filenames.
    add_step(
        "s-new", 3, "result",
        R"({"content_type":"result_ask_user","status":"success","output":"","uploaded_files":["not read"]})");
    add_step("s-other", 1, "human",
             R"({"content_type":"human","text":"x","uploaded_files":["o.csv"]})");
  }
};

TEST_F(ReadRoutesTest, ListsNewestFirstWithTheirFilesAndSkipsSessionsWithoutProject) {
  log::CaptureSink logs;
  struct Case {
    std::string target;
    std::vector<std::string> ids;
  };
  // An unknown parameter is ignored, while an empty project_id still filters and matches nothing,
  // rather than meaning no filter.
  const Case cases[] = {
      {"/api/research-sessions", {"s-new", "s-other", "s-old"}},
      {"/api/research-sessions?project_id=p1", {"s-new", "s-old"}},
      {"/api/research-sessions?project_id=p1&unknown=1", {"s-new", "s-old"}},
      {"/api/research-sessions?project_id=nothing", {}},
      {"/api/research-sessions?project_id=", {}},
  };
  for (const Case& c : cases) {
    auto reply = send("GET", c.target);
    ASSERT_EQ(reply.status, 200) << c.target;
    EXPECT_EQ(reply.header("content-type"), "application/json");
    json list = parse(reply);
    EXPECT_EQ(ids_of(list), c.ids) << c.target;
    for (const auto& s : list) {
      if (s["id"] == "s-new") {
        EXPECT_EQ(s["uploaded_filenames"], json({"a.csv", "b.csv"}));
      }
      // A session without steps gets an empty array, not null.
      if (s["id"] == "s-old") {
        EXPECT_EQ(s["uploaded_filenames"], json::array());
      }
    }
  }
  // One session without a project costs a log line and not the whole list.
  EXPECT_TRUE(
      logs.contains("[research_sessions] Skipping session s-orphan with no associated project_id"));

  // A repeated parameter is refused with a plain text message, not with the JSON error object used
  // for a missing session.
  auto twice = send("GET", "/api/research-sessions?project_id=p1&project_id=p2");
  EXPECT_EQ(twice.status, 400);
  EXPECT_EQ(twice.body, "Failed to deserialize query string: duplicate field `project_id`");
}

TEST_F(ReadRoutesTest, GetsOneSession) {
  auto reply = send("GET", "/api/research-sessions/s-new");
  ASSERT_EQ(reply.status, 200);
  // Compared as text: unset fields are written as null rather than left out, and the stored
  // 2024-03-01 00:00:00 becomes 2024-03-01T00:00:00Z.
  EXPECT_EQ(reply.body,
            R"({"id":"s-new","prompt":"prompt of s-new","name":null,"status":"done",)"
            R"("created_at":"2024-03-01T00:00:00Z","updated_at":"2024-03-01T00:00:00Z",)"
            R"("uploaded_filenames":["a.csv","b.csv"],"current_phase":null,"thumbnails":[],)"
            R"("team_id":null,"is_example":false,"project_id":"p1"})");

  // The phase comes from the runtime's registry, so setting it there changes the reply with no
  // write to the database.
  backend_->runtime().session_phases->set_session_phase("s-new", "running_code");
  EXPECT_EQ(parse(send("GET", "/api/research-sessions/s-new"))["current_phase"], "running_code");

  auto missing = send("GET", "/api/research-sessions/nope");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"error":"Session not found"})");

  log::CaptureSink logs;
  // Asked for by id, the session that the list skips is an error.
  auto orphan = send("GET", "/api/research-sessions/s-orphan");
  EXPECT_EQ(orphan.status, 500);
  EXPECT_EQ(orphan.body, R"({"error":"Session s-orphan has no associated project"})");
  EXPECT_TRUE(logs.contains("[research_sessions] Session s-orphan has no associated project_id"));
}

TEST_F(ReadRoutesTest, AnswersEveryStepInOrder) {
  // Content that does not parse is answered as a system error step, so one bad row does not fail
  // the whole reply. The steps are again written in reverse order.
  add_step("s-old", 2, "assistant", "not json");
  add_step("s-old", 1, "system",
           R"({"content_type":"system","event":"done","title":"Ended by user"})");
  auto reply = send("GET", "/api/research-sessions/s-old/steps");
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("content-type"), "application/json");
  EXPECT_EQ(
      reply.body,
      R"([{"id":"s-old-step-1","session_id":"s-old","sequence_number":1,"step_type":"system",)"
      R"("content":{"content_type":"system","event":"done","message":null,"title":"Ended by user","detail":null},)"
      R"("created_at":"2024-01-02T03:04:05Z"},)"
      R"({"id":"s-old-step-2","session_id":"s-old","sequence_number":2,"step_type":"assistant",)"
      R"("content":{"content_type":"system","event":"error","message":"Malformed step content","title":null,"detail":null},)"
      R"("created_at":"2024-01-02T03:04:05Z"}])");

  std::vector<int> order;
  for (const auto& s : parse(send("GET", "/api/research-sessions/s-new/steps"))) {
    order.push_back(s["sequence_number"].get<int>());
  }
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));

  EXPECT_EQ(send("GET", "/api/research-sessions/s-other/steps").status, 200);
  // A session that exists without steps answers an empty array, unlike the missing session below,
  // which answers 404.
  add_session("s-empty", "p1");
  EXPECT_EQ(send("GET", "/api/research-sessions/s-empty/steps").body, "[]");

  // Steps left behind by a session that is gone do not make it exist.
  ASSERT_OK(db_.exec("PRAGMA foreign_keys = OFF"));
  // With foreign keys enforced on this connection, a step whose session does not exist could not
  // be inserted.
  add_step("gone", 1, "human", R"({"content_type":"human","text":"x"})");
  auto gone = send("GET", "/api/research-sessions/gone/steps");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, R"({"error":"Session not found"})");
}

TEST_F(ReadRoutesTest, ACutOffNoticeIsAnsweredWithItsDetail) {
  // As the agent stores it: the cut-off reply under "details".
  add_step("s-old", 1, "system",
           R"({"content_type":"system","details":"The cut-off reply","event":"info",)"
           R"("message":"Truncated.","title":null})");
  auto steps = parse(send("GET", "/api/research-sessions/s-old/steps"));
  ASSERT_EQ(steps.size(), 1u);
  // The stored key is "details", the answered one "detail".
  EXPECT_EQ(steps[0]["content"], (json{{"content_type", "system"},
                                       {"event", "info"},
                                       {"message", "Truncated."},
                                       {"title", nullptr},
                                       {"detail", "The cut-off reply"}}));
}

TEST_F(ReadRoutesTest, PhaseIsReadFromTheRegistryAlone) {
  // A session without a phase and an id that does not exist give the same answer, since the route
  // does not check that the session exists.
  EXPECT_EQ(send("GET", "/api/research-sessions/s-new/phase").body, R"({"phase":null})");
  EXPECT_EQ(send("GET", "/api/research-sessions/no-such-session/phase").body, R"({"phase":null})");
  backend_->runtime().session_phases->set_session_phase("s-new", "any text at all");
  auto reply = send("GET", "/api/research-sessions/s-new/phase");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"phase":"any text at all"})");
}

TEST_F(ReadRoutesTest, RenamesWithATrimmedName) {
  // In the raw string \n and \t are JSON escapes, so the server receives a real newline and tab to
  // trim. The unknown key x is ignored.
  auto reply = send("PATCH", "/api/research-sessions/s-new", R"({"name":" \n My title \t","x":1})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  json body = parse(reply);
  EXPECT_EQ(body["name"], "My title");
  EXPECT_EQ(body["uploaded_filenames"], json({"a.csv", "b.csv"}));
  auto row = session_row("s-new");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->name, "My title");
  // A rename also moves updated_at past the value the fixture stored.
  EXPECT_GT(row->updated_at, at("2024-03-01 00:00:00"));

  struct Case {
    std::string target, content_type, body;
    int status;
    std::string answer;
  };
  const std::string kJson = "application/json";
  // A name that is empty after trimming gives 400, and the third case, a no-break space and an
  // ideographic space in UTF-8, shows that trimming goes beyond ASCII. A missing or wrongly typed
  // name gives 422, another content type 415, an unknown session 404.
  const Case cases[] = {
      {"/api/research-sessions/s-new", kJson, R"({"name":""})", 400,
       R"({"error":"Name must not be empty"})"},
      {"/api/research-sessions/s-new", kJson, R"({"name":"  \n "})", 400,
       R"({"error":"Name must not be empty"})"},
      {"/api/research-sessions/s-new", kJson, "{\"name\":\"\xC2\xA0\xE3\x80\x80\"}", 400,
       R"({"error":"Name must not be empty"})"},
      {"/api/research-sessions/s-new", kJson, R"({})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `name`"},
      {"/api/research-sessions/s-new", kJson, R"({"name":null})", 422, ""},
      {"/api/research-sessions/s-new", kJson, R"({"name":3})", 422, ""},
      {"/api/research-sessions/s-new", "text/plain", R"({"name":"x"})", 415,
       "Expected request with `Content-Type: application/json`"},
      {"/api/research-sessions/nope", kJson, R"({"name":"x"})", 404,
       R"({"error":"Session not found"})"},
  };
  for (const Case& c : cases) {
    auto r = kestrin::test::request(port(), "PATCH", c.target, {{"Content-Type", c.content_type}},
                                    c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    // An empty answer means that only the status is checked.
    if (!c.answer.empty()) {
      EXPECT_EQ(r.body, c.answer) << c.body;
    }
  }
  // None of the refused requests may have touched the row, and the 404 case must not have created
  // one.
  EXPECT_EQ(session_row("s-new")->name, "My title");
  EXPECT_FALSE(session_row("nope"));

  // The name of a session without project is stored, yet it has no record to answer with.
  auto orphan = send("PATCH", "/api/research-sessions/s-orphan", R"({"name":"Kept"})");
  // The name is written before the missing project is noticed, so a 500 here does not mean that
  // nothing changed.
  EXPECT_EQ(orphan.status, 500);
  EXPECT_EQ(orphan.body, R"({"error":"Session s-orphan has no associated project"})");
  EXPECT_EQ(session_row("s-orphan")->name, "Kept");
}

}  // namespace
}  // namespace kestrin::handlers::research_sessions
