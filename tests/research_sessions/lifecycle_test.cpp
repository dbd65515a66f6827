// A research session over the real server and the fake gateway: created with a file, answered,
// continued, stopped and deleted, also while the agent's turn is held by the gateway; and the
// app-restart route, whose preview is not built in yet.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "credentials/scope.hpp"
#include "db/unrecorded_endings.hpp"
#include "db/users.hpp"
#include "handlers/preview_restart.hpp"
#include "sessions_fixture.hpp"

namespace kestrin::handlers::research_sessions {
namespace {

using nlohmann::json;

constexpr std::string_view kAsk =
    "<thinking>Two date columns.</thinking>\n<ask_user>\n<context>Two dates.</context>\n"
    "<question id=\"d\" type=\"radio\">\n<text>Which?</text>\n<option value=\"a\">A</option>\n"
    "</question>\n</ask_user>";
constexpr std::string_view kCredential =
    "<set_credential>\n<key>FRED_API_KEY</key>\n<context>Needed.</context>\n</set_credential>";
constexpr std::string_view kDone =
    "<thinking>Known.</thinking>\n<done>\n<follow_up_prompt>Next?</follow_up_prompt>\n"
    "<follow_up_questions>\n- One\n- Two\n- Three\n</follow_up_questions>\n</done>";

// A reply the gateway holds until the test releases it.
fakes::FakeReply held() {
  fakes::FakeReply r = gateway_text("never sent");
  r.stall = fakes::FakeReply::Stall::BeforeHead;
  return r;
}

class LifecycleTest : public SessionsTest {
 protected:
  // A new session with `prompt` and one CSV file; its id and project id.
  std::pair<std::string, std::string> create(std::string_view prompt) {
    auto reply = post_form("/api/research-sessions",
                           multipart_body({{"prompt", std::nullopt, std::string(prompt)},
                                           {"files", "sales.csv", "region,total\nnorth,3\n"}}));
    EXPECT_EQ(reply.status, 201) << reply.body;
    json s = json::parse(reply.body);
    return {s["id"], s["project_id"]};
  }
  // In the order the route wrote them.
  nlohmann::ordered_json steps(const std::string& id) {
    auto reply = send("GET", "/api/research-sessions/" + id + "/steps");
    EXPECT_EQ(reply.status, 200) << reply.body;
    return nlohmann::ordered_json::parse(reply.body);
  }
  std::vector<std::string> kinds(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& s : steps(id)) out.push_back(s["content"]["content_type"]);
    return out;
  }
  std::string status(const std::string& id) { return session_row(id).value().status; }
  kestrin::test::HttpReply respond(const std::string& id, const json& body,
                                   kestrin::test::HeaderList headers = {}) {
    return send("POST", "/api/research-sessions/" + id + "/response", body.dump(),
                std::move(headers));
  }
  const credentials::CredentialStore& store() { return *backend_->runtime().credentials; }
};

TEST_F(LifecycleTest, AQuestionIsAnsweredAndTheSessionFinishes) {
  script(gateway_text(kAsk));
  auto [id, project] = create("Chart sales by region");
  ASSERT_TRUE(agents_idle());
  EXPECT_EQ(kinds(id), (std::vector<std::string>{"human", "assistant"}));
  EXPECT_EQ(steps(id)[0]["content"]["uploaded_files"], json({"sales.csv"}));
  EXPECT_EQ(status(id), "waiting_for_answer");

  // The answer as an object: stored as the list the step reader reads, read back through the
  // steps route.
  script(gateway_text(kDone));
  auto answered = respond(id, {{"responses", {{"d", "a"}}}});
  ASSERT_EQ(answered.status, 200) << answered.body;
  EXPECT_EQ(json::parse(answered.body)["status"], "running");
  ASSERT_TRUE(agents_idle());
  auto all = steps(id);
  ASSERT_GE(all.size(), 3u);
  EXPECT_EQ(all[2]["step_type"], "result");
  EXPECT_EQ(all[2]["content"].dump(),
            R"({"content_type":"result_ask_user","status":"success","output":"- d: a",)"
            R"("responses":[{"id":"d","value":"a"}]})");
  EXPECT_EQ(kinds(id).back(), "system");
  EXPECT_EQ(status(id), "done");

  // Nothing pending any more: a no-op that starts the loop again.
  const size_t before = all.size();
  auto again = respond(id, {{"responses", json::array()}});
  ASSERT_EQ(again.status, 200) << again.body;
  ASSERT_TRUE(agents_idle());
  all = steps(id);
  for (size_t i = before; i < all.size(); ++i) EXPECT_NE(all[i]["step_type"], "result");

  // `done` ends it with the closing step and no new turn.
  const size_t calls = agent_calls();
  auto done = respond(id, {{"done", true}});
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(json::parse(done.body)["status"], "done");
  EXPECT_EQ(steps(id).back()["content"].dump(),
            R"({"content_type":"system","event":"done","message":null,"title":"Ended by user",)"
            R"("detail":null})");
  ASSERT_TRUE(agents_idle());
  EXPECT_EQ(agent_calls(), calls);
}

TEST_F(LifecycleTest, CredentialAnswersGoToTheProjectRecordAndNeverIntoSteps) {
  const db::Timestamp now = db::Timestamp::now();
  ASSERT_OK(db::insert_user(db_, "u1", "ext-1", "WORKOS", now));
  const kestrin::test::HeaderList user = {{"X-User-Id", "ext-1"}, {"X-Auth-Method", "WORKOS"}};
  ASSERT_OK(store().set_credential(credentials::kUserService,
                                   credentials::user_credential_scope("ext-1"),
                                   {{"MY_FRED", "from-account"}}));

  script(gateway_text(kCredential));
  auto [id, project] = create("Fetch rates");
  ASSERT_TRUE(agents_idle());
  auto project_secret = [&, project = project](std::string_view name) {
    return store().get_credential(credentials::kProjectService,
                                  credentials::project_credential_scope(project), name);
  };

  struct Case {
    std::string label;
    json responses;
    kestrin::test::HeaderList headers;
    int status;
    std::string output;
  };
  const Case cases[] = {
      {"names are cleaned, save_to_user without an identity",
       {{"values", {{" FRED_API_KEY\r\n", "s3cret"}, {"RE\nTRIES", 3}}}, {"save_to_user", true}},
       {{"X-User-Id", "ext-1"}},
       200,
       "\u2713 FRED_API_KEY set, \u2713 RETRIES set for this session, but could not be saved to "
       "your account for reuse"},
      {"a saved secret of the identified user",
       {{"user_credential_key", "MY_FRED"}},
       user,
       200,
       "\u2713 FRED_API_KEY set"},
      {"a saved secret without the full identity",
       {{"user_credential_key", "MY_FRED"}},
       {{"X-User-Id", "ext-1"}},
       200,
       "Saved secret 'MY_FRED' was not found"},
      {"nothing given", json::object(), {}, 200, "No credentials provided"},
      {"an empty name",
       {{"values", {{"A", "1"}, {" \n", "2"}}}},
       {},
       400,
       "Credential key must not be empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    script(gateway_text(kCredential));  // the next turn asks again
    auto reply = respond(id, {{"responses", c.responses}}, c.headers);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (c.status == 400) {
      EXPECT_EQ(reply.body, R"({"error":"empty credential key"})");
    }
    ASSERT_TRUE(agents_idle());
    auto all = steps(id);
    // The answer step is the one before the new turn's assistant step.
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(all[all.size() - 2]["content"]["output"], c.output);
    EXPECT_EQ(all[all.size() - 2]["content"]["status"],
              c.status == 200 && c.output.starts_with("\u2713") ? "success" : "error");
  }
  EXPECT_EQ(project_secret("FRED_API_KEY"), "from-account");
  EXPECT_EQ(project_secret("RETRIES"), "3");
  EXPECT_FALSE(project_secret("A"));
  EXPECT_FALSE(store().get_credential(credentials::kUserService,
                                      credentials::user_credential_scope("ext-1"), "FRED_API_KEY"));
  for (const auto& s : steps(id)) {
    EXPECT_EQ(s.dump().find("s3cret"), std::string::npos);
    EXPECT_EQ(s.dump().find("from-account"), std::string::npos);
  }
}

TEST_F(LifecycleTest, AMessageInterruptsTheRunningTurn) {
  script(held());
  auto [id, project] = create("First question");
  ASSERT_TRUE(gateway_.wait_for_stalls(1));

  auto reply = post_form("/api/research-sessions/" + id + "/message",
                         multipart_body({{"message", std::nullopt, "  And now?\r\n "},
                                         {"source", std::nullopt, "voice"},
                                         {"files", "more.csv", "a\n1\n"}}));
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto answer = nlohmann::ordered_json::parse(reply.body);
  EXPECT_EQ(answer["status"], "running");
  EXPECT_EQ(answer["uploaded_filenames"], nlohmann::ordered_json({"sales.csv", "more.csv"}));
  gateway_.release_stalls();
  ASSERT_TRUE(agents_idle());

  auto all = steps(id);
  ASSERT_GE(all.size(), 3u);
  EXPECT_EQ(all[1]["content"].dump(),
            R"({"content_type":"system","event":"interrupted","message":null,)"
            R"("title":"Interrupted by user","detail":null})");
  EXPECT_EQ(all[2]["id"], answer.begin().value());
  EXPECT_EQ(answer.begin().key(), "step_id");
  EXPECT_EQ(all[2]["content"]["text"], "And now?");
  EXPECT_EQ(all[2]["content"]["source"], "voice");
  EXPECT_TRUE(std::filesystem::exists(app_data() / "projects" / project / "uploads" / "more.csv"));

  // No task registered: no interruption is recorded.
  auto idle = post_form("/api/research-sessions/" + id + "/message",
                        multipart_body({{"message", std::nullopt, "Once more"}}));
  ASSERT_EQ(idle.status, 200) << idle.body;
  ASSERT_TRUE(agents_idle());
  size_t interruptions = 0;
  for (const auto& s : steps(id)) interruptions += s["content"].value("event", "") == "interrupted";
  EXPECT_EQ(interruptions, 1u);
}

TEST_F(LifecycleTest, StopAndDeleteWhileATurnIsHeld) {
  script(held());
  auto [id, project] = create("Slow one");
  ASSERT_TRUE(gateway_.wait_for_stalls(1));
  backend_->runtime().session_phases->set_session_phase(id, std::string("running_code"));

  auto stopped = send("POST", "/api/research-sessions/" + id + "/stop");
  ASSERT_EQ(stopped.status, 200) << stopped.body;
  json s = json::parse(stopped.body);
  EXPECT_EQ(s["status"], "stopped");
  EXPECT_EQ(s["current_phase"], nullptr);
  EXPECT_EQ(status(id), "stopped");
  auto twice = send("POST", "/api/research-sessions/" + id + "/stop");
  EXPECT_EQ(twice.status, 400);
  EXPECT_EQ(twice.body, R"({"error":"Session is not running"})");

  // A second session, held too, with a folder and credentials of its own.
  script(held());
  auto [other, other_project] = create("Another");
  ASSERT_TRUE(gateway_.wait_for_stalls(1));
  const auto folder = app_data() / "sessions" / other;
  std::filesystem::create_directories(folder / "work");
  ASSERT_OK(store().set_credential(credentials::kSessionService,
                                   credentials::session_credential_scope(other), {{"K", "v"}}));
  auto removed = send("DELETE", "/api/research-sessions/" + other);
  EXPECT_EQ(removed.status, 204);
  EXPECT_EQ(removed.body, "");
  EXPECT_FALSE(session_row(other));
  EXPECT_EQ(count("SELECT COUNT(*) FROM research_steps WHERE session_id = '" + other + "'"), 0);
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_FALSE(store().read_credential_record(credentials::kSessionService,
                                              credentials::session_credential_scope(other)));
  // The project and its uploads stay, and so does the other session.
  EXPECT_TRUE(std::filesystem::exists(app_data() / "projects" / other_project / "uploads"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM research_projects WHERE id = '" + other_project + "'"), 1);
  EXPECT_EQ(status(id), "stopped");
  EXPECT_EQ(send("DELETE", "/api/research-sessions/" + other).status, 404);
  gateway_.release_stalls();
  ASSERT_TRUE(agents_idle());
}

// The session is deleted while its agent's call is under way, and the reply comes only after the
// deletion's commit, as it does when a project's deletion commits before it stops the project's
// tasks: the turn's first write finds no session. The loop ends with an info line and no warning
// or error, and nothing is written for the session: no step, no ending kept for later, no file of
// the reply's code, no session folder.
TEST_F(LifecycleTest, ASessionDeletedWhileItsAgentRunsEndsQuietlyWithNothingWritten) {
  constexpr std::string_view kCode =
      "<execute_python>\n<title>Totals</title>\n<filename>totals.py</filename>\n<code>\n"
      "open('totals.txt', 'w').write('3')\n</code>\n</execute_python>";
  for (const bool with_project : {false, true}) {
    SCOPED_TRACE(with_project ? "with its project" : "the session alone");
    log::CaptureSink logs;
    std::string deleted;
    before_agent_reply_ = [&](const fakes::RecordedRequest& r) {
      const std::string session =
          json::parse(r.body)["additional_properties"]["studio_conversation_id"];
      auto db = kestrin::test::open_db(app_data() / "databases" / "vexora_studio.db");
      if (with_project) {
        auto project = db::load_session_project_id(db, session);
        ASSERT_TRUE(project && *project) << session;
        auto removed = db::remove_research_project_rows(db, **project);
        ASSERT_OK(removed);
        ASSERT_EQ(removed->session_ids, std::vector<std::string>{session});
      } else {
        ASSERT_OK(db::remove_session_with_steps(db, session));
      }
      deleted = session;
    };
    script(gateway_text(kCode));
    auto [id, project] = create("Chart sales");
    ASSERT_TRUE(agents_idle());
    before_agent_reply_ = nullptr;
    EXPECT_EQ(deleted, id);
    EXPECT_FALSE(session_row(id));
    EXPECT_EQ(count("SELECT COUNT(*) FROM research_steps WHERE session_id = '" + id + "'"), 0);
    EXPECT_FALSE(db::kept_status(id));
    EXPECT_TRUE(
        logs.contains("Agent loop ended for session " + id + ", which was deleted while it ran"));
    for (const log::Record& r : logs.records()) {
      EXPECT_FALSE(r.level >= log::Level::Warn && r.target.starts_with("kestrin::agent") &&
                   r.message.find(id) != std::string::npos)
          << r.target << ": " << r.message;
    }
    std::vector<std::string> files;
    for (const auto& e :
         std::filesystem::recursive_directory_iterator(app_data() / "projects" / project)) {
      files.push_back(std::filesystem::relative(e.path(), app_data() / "projects" / project));
    }
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"uploads", "uploads/sales.csv"}));
    EXPECT_FALSE(std::filesystem::exists(app_data() / "sessions" / id));
  }
}

// A stored id that is not one path segment: the rows go, nothing outside its folders is touched.
TEST_F(LifecycleTest, DeletingAnIdThatIsNotOneSegmentTouchesNoFolder) {
  add_project("p1");
  add_session("..", std::string("p1"));
  add_step("..", 1, "human", R"({"content_type":"system","event":"x"})");
  std::filesystem::create_directories(app_data() / "sessions" / "keep");
  auto reply = send("DELETE", "/api/research-sessions/%2E%2E");
  EXPECT_EQ(reply.status, 204) << reply.body;
  EXPECT_FALSE(session_row(".."));
  EXPECT_EQ(count("SELECT COUNT(*) FROM research_steps"), 0);
  EXPECT_TRUE(std::filesystem::exists(app_data() / "sessions" / "keep"));
  EXPECT_TRUE(std::filesystem::exists(app_data() / "databases"));
}

TEST_F(LifecycleTest, RouteErrorsAndTheAppRestart) {
  add_project("p1");
  add_session("s1", std::string("p1"));
  add_session("orphan", std::nullopt);
  // The project has no app file, so the run ends before anything starts.
  const std::string no_app_file =
      R"({"port":null,"error":"File not found: app.py","preview_log":null})";
  const std::string form = "multipart/form-data; boundary=" + std::string(kBoundary);
  struct Case {
    std::string method, target, content_type, body;
    int status;
    std::string answer;
  };
  const std::string restart = "/flarn-app/restart";
  const Case cases[] = {
      {"POST", "/api/research-sessions/s1" + restart, "application/json",
       R"({"filename":"app.py","env_vars":{"A":"1"},"extra":1})", 200, no_app_file},
      {"POST", "/api/research-sessions/s1" + restart, "application/json",
       R"({"filename":"app.py","env_vars":null})", 200, no_app_file},
      {"POST", "/api/research-sessions/s1" + restart, "application/json", R"({"env_vars":{}})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `filename`"},
      {"POST", "/api/research-sessions/s1" + restart, "text/plain", R"({"filename":"a"})", 415,
       "Expected request with `Content-Type: application/json`"},
      {"POST", "/api/research-sessions/nope" + restart, "application/json", R"({"filename":"a"})",
       404, R"({"error":"Session not found"})"},
      {"POST", "/api/research-sessions/orphan" + restart, "application/json", R"({"filename":"a"})",
       500, R"({"error":"Session orphan has no associated project"})"},
      {"POST", "/api/research-sessions/nope/stop", "", "", 404, R"({"error":"Session not found"})"},
      {"POST", "/api/research-sessions/s1/stop", "", "", 400,
       R"({"error":"Session is not running"})"},
      {"DELETE", "/api/research-sessions/nope", "", "", 404, R"({"error":"Session not found"})"},
      {"DELETE", "/api/research-sessions/orphan", "", "", 500,
       R"({"error":"Session orphan has no associated project"})"},
      {"POST", "/api/research-sessions/nope/response", "application/json", R"({"done":true})", 404,
       R"({"error":"Session not found"})"},
      {"POST", "/api/research-sessions/nope/message", form,
       multipart_body({{"message", std::nullopt, "hi"}, {"files", "f.csv", "1"}}), 404,
       R"({"error":"Session not found"})"},
      {"POST", "/api/research-sessions/s1/message", form,
       multipart_body({{"message", std::nullopt, " \n"}, {"files", "e.csv", ""}}), 400,
       R"({"error":"message or files required"})"},
      {"POST", "/api/research-sessions/s1/message", form,
       multipart_body({{"message", std::nullopt, "x"}, {"files", "..", "1"}}), 400,
       R"({"error":"No file selected"})"},
  };
  for (const Case& c : cases) {
    kestrin::test::HeaderList headers;
    if (!c.content_type.empty()) headers.emplace_back("Content-Type", c.content_type);
    auto reply = kestrin::test::request(port(), c.method, c.target, headers, c.body);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(reply.body, c.answer) << c.method << " " << c.target;
  }
  // Nothing was written by any of them.
  EXPECT_EQ(count("SELECT COUNT(*) FROM research_steps"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM research_sessions"), 2);
  EXPECT_FALSE(std::filesystem::exists(app_data() / "projects" / "p1" / "uploads"));
  EXPECT_EQ(agent_calls(), 0u);
}

}  // namespace
}  // namespace kestrin::handlers::research_sessions
