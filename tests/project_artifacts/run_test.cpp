// Running an artifact on demand through the real server. Without a registered environment the
// backend's own executor runs nothing (its real runs are in tests/code_steps/run_route_test.cpp);
// the other tests hand the backend a recording executor that
// keeps the executor's promises (one output row per run, a real child process bounded by the
// time limit and the stop token) so that what the route hands over and answers can be checked.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>

#include "artifacts/execution.hpp"
#include "db/artifact_outputs.hpp"
#include "fixture.hpp"
#include "platform/process.hpp"

namespace kestrin::test {
namespace {

namespace exec = artifacts::execution;

// Stands in for the backend's executor and keeps what the run route hands over, so that tests can
// compare it with the seeded rows. A request reaches execute_artifact, which stores an output row
// unless the mode or an error stops it; after a successful run the route calls generate_notes,
// which rewrites that row's summary and notes. Both are const and run on the server's side while
// the test thread looks on, so the record is mutable, guarded by one mutex and announced through
// one condition variable. The mode has to be set before the server starts.
class RecordingExecutor final : public exec::ArtifactExecutor {
 public:
  // Fail returns before an output row exists. ErrorStatus and SleepingChild both store a row with
  // the status "error"; SleepingChild first waits for a real process to end.
  enum class Mode { Success, ErrorStatus, Fail, SleepingChild };

  Mode mode = Mode::Success;
  // Read without the lock, so a test may change it only between requests, when no run is in
  // progress.
  exec::ArtifactExecutionError failure;

  // One record for the whole test: the vectors grow with each request, so a test looks at back()
  // or at an index for a particular run.
  struct Seen {
    std::vector<exec::ArtifactRun> runs;
    std::vector<exec::NotesRequest> notes;
    std::vector<std::chrono::milliseconds> time_limits;
    // Stays empty unless a child was started and its wait has returned.
    std::optional<platform::Outcome> child_outcome;
    bool child_started = false;
    // Set after the output row is stored; a run that returns an error does not set it.
    bool finished = false;
  };

  // Recording comes first, so refused and failing runs can be told apart: a run that fails is in
  // the record, a request refused by the route is not.
  std::expected<exec::ExecutedArtifact, exec::ArtifactExecutionError> execute_artifact(
      exec::ArtifactRun run, const exec::RunContext& context) const override {
    {
      std::lock_guard lock(mu_);
      seen_.runs.push_back(run);
      seen_.time_limits.push_back(context.time_limit);
    }
    if (mode == Mode::Fail) return std::unexpected(failure);
    std::string status = mode == Mode::Success ? "success" : "error";
    if (mode == Mode::SleepingChild) {
      platform::ProcessSpec spec;
      // Thirty seconds is far beyond the 200 ms limit of one test and well below the 60 seconds
      // that wait_for allows. If neither limit nor stop token worked, the child would end by
      // itself and the outcome would show it, rather than the wait running out.
      spec.argv = {"sleep", "30"};
      // Started through the backend's own set of children, which is what lets a test ask
      // afterwards how many are still alive.
      auto child = platform::spawn_process(spec, *context.children);
      if (!child) return std::unexpected(exec::ArtifactExecutionError::file_not_prepared("spawn"));
      {
        std::lock_guard lock(mu_);
        seen_.child_started = true;
      }
      // Wakes a test that waits for the child before it closes its connection.
      cv_.notify_all();
      // The mutex is free during this wait. Held here, it would block seen() and wait_for() until
      // the child had ended. The grace period is zero.
      auto result = child->wait(platform::WaitLimits{.timeout = context.time_limit, .grace = {}},
                                context.stop);
      std::lock_guard lock(mu_);
      seen_.child_outcome = result.outcome;
    }
    auto row = db::new_artifact_output(run.version_id, R"({"type":"text","value":"ok"})",
                                       std::nullopt, status, "result_execute_python");
    // A successful run gets a summary made from its code, which a test can predict; an
    // unsuccessful one keeps the summary of the previous run.
    row.summary = mode == Mode::Success ? std::optional<std::string>("computed " + run.code)
                                        : run.previous_summary;
    // The earlier notes go into the new row first and stay there unless generate_notes replaces
    // them.
    row.notes_json = run.previous_notes_json;
    auto conn = context.pool.get();
    if (!conn) return std::unexpected(exec::ArtifactExecutionError::database(conn.error()));
    if (auto n = db::insert_artifact_output(conn->get(), row); !n) {
      return std::unexpected(
          exec::ArtifactExecutionError::database(db::DbError::connection(n.error().display())));
    }
    {
      std::lock_guard lock(mu_);
      seen_.finished = true;
    }
    cv_.notify_all();
    // The second member is the chart image, which the route has to pass on to the notes request.
    return exec::ExecutedArtifact{row, std::optional<std::string>("figure-png")};
  }

  // Writes the notes and then reports a failure. A test can thus see both that the new text
  // reached the row and that the error did not change the route's answer.
  std::expected<void, exec::NotesError> generate_notes(
      exec::NotesRequest request, const exec::RunContext& context) const override {
    {
      std::lock_guard lock(mu_);
      seen_.notes.push_back(request);
    }
    auto conn = context.pool.get();
    if (!conn) return std::unexpected(exec::NotesError{conn.error().display()});
    (void)db::update_artifact_output_notes(conn->get(), request.output_id, "noted summary",
                                           R"([{"type":"finding","text":"noted"}])");
    // A failing notes step never reaches the client.
    return std::unexpected(exec::NotesError{"the LLM is unreachable"});
  }

  // Returns a copy, so the caller can go through it without the lock while later requests add to
  // the record.
  Seen seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Waits until `done` holds for what was seen, at most a generous while.
  bool wait_for(const std::function<bool(const Seen&)>& done) const {
    std::unique_lock lock(mu_);
    // The predicate runs with the mutex held and must not call seen(), which would lock the same
    // mutex again. The result is false when the time runs out first.
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return done(seen_); });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable Seen seen_;
};

// Has no SetUp that starts the server, because the tests fill in the configuration first: a value
// set after start() would come too late for the settings made here.
class RunTest : public ProjectArtifactsTest {
 protected:
  void start_with(RecordingExecutor::Mode mode) {
    executor_->mode = mode;
    config_.artifact_executor = executor_;
    start();
  }
  // Shared with the configuration, so the test can still read the record while the server holds
  // the executor.
  std::shared_ptr<RecordingExecutor> executor_ = std::make_shared<RecordingExecutor>();
};

// The backend's own code execution: a project without a registered environment runs nothing.
TEST_F(RunTest, WithoutAnEnvironmentNothingRuns) {
  // Started directly and not through start_with, so the recording executor stays out of the
  // configuration.
  start();
  const int64_t outputs = count("project_artifact_outputs");
  auto reply = post(kP1 + "/A/run");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body,
            R"({"error":"Environment not found for project 'p1'. Activate the project before )"
            R"(running artifacts."})");
  // The refusal comes before anything is stored, so the number of output rows is unchanged.
  EXPECT_EQ(count("project_artifact_outputs"), outputs);
}

TEST_F(RunTest, RunsTheCurrentContentAndAnswersTheNewOutput) {
  // An unusual value, so that finding it in the context shows that the setting was passed through.
  config_.artifact_run_time_limit = std::chrono::milliseconds(4321);
  start_with(RecordingExecutor::Mode::Success);
  auto reply = post(kP1 + "/A/run");
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto body = nlohmann::ordered_json::parse(reply.body);
  std::vector<std::string> keys;
  for (const auto& [k, _] : body.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "artifact_version_id", "status",
                                            "output_snapshot", "created_at"}));
  // The reply names the content row cA3, which version 3 points at, and not the event eA3.
  EXPECT_EQ(body["artifact_version_id"], "cA3");
  EXPECT_EQ(body["status"], "success");
  EXPECT_EQ(body["output_snapshot"], R"({"type":"text","value":"ok"})");

  auto seen = executor_->seen();
  // Stops the test here if nothing was recorded, since the next line takes a reference to the
  // first element.
  ASSERT_EQ(seen.runs.size(), 1u);
  const exec::ArtifactRun& run = seen.runs[0];
  EXPECT_EQ(run.version_id, "cA3");
  EXPECT_EQ(run.code, "print(3)\n");
  EXPECT_EQ(run.project_dir, app_ / "projects" / "p1");
  EXPECT_EQ(run.artifacts_dir, app_ / "projects" / "p1" / "artifacts");
  EXPECT_EQ(run.artifact_file, artifact_file("p1", "analysis.py"));
  // The newest earlier run of this content carries its summary and notes into the new one.
  EXPECT_EQ(run.previous_summary, "Six charts");
  // The notes are handed over as stored, with the extra key "x" and the original key order,
  // whereas the read routes parse them and drop "x".
  EXPECT_EQ(run.previous_notes_json,
            R"([{"type":"finding","text":"Up"},{"text":"OLS","type":"methodology","x":1}])");
  EXPECT_EQ(run.project_id, "p1");
  EXPECT_EQ(run.artifact_id, "A");
  EXPECT_EQ(run.artifact_path, "analysis.py");
  EXPECT_EQ(seen.time_limits,
            std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(4321)});

  // The notes request is put together from the run's result: the id and summary of the new row,
  // the image and the code that ran. Team and user context are empty strings, not null, while none
  // is stored.
  ASSERT_EQ(seen.notes.size(), 1u);
  const exec::NotesRequest& notes = seen.notes[0];
  EXPECT_EQ(notes.step_id, std::nullopt);
  EXPECT_EQ(notes.output_id, body["id"]);
  EXPECT_EQ(notes.summary, "computed print(3)\n");
  EXPECT_EQ(notes.chart_image, "figure-png");
  EXPECT_EQ(notes.code, "print(3)\n");
  EXPECT_EQ(notes.team_id, "");
  EXPECT_EQ(notes.user_context, "");

  // The new output is what the read routes now see, with the notes written after the run.
  auto latest = nlohmann::json::parse(get(kP1 + "/A/latest-output").body);
  // The run answered before this read, so the notes must have been written by the time the run's
  // reply arrived; otherwise "computed print(3)" would still be here.
  EXPECT_EQ(latest["summary"], "noted summary");
  EXPECT_EQ(latest["notes"], nlohmann::json::parse(R"([{"type":"finding","text":"noted"}])"));
  // The equal time ties the output being read to the run just made, and not to one of the seeded
  // runs.
  EXPECT_EQ(latest["created_at"], body["created_at"]);
  auto versions = nlohmann::json::parse(get(kP1 + "/A/versions").body);
  EXPECT_EQ(versions[0]["last_run_status"], "success");

  // A second run carries the first one's notes; the project's team and the user's context reach
  // the notes.
  exec("UPDATE research_projects SET team_id = 'team-7' WHERE id = 'p1'");
  // Clears the table so that the insert below cannot collide with an existing 'default' row. The
  // call is the fixture's exec method; exec:: elsewhere means the namespace alias, since a name
  // before :: is not looked up as a function.
  exec("DELETE FROM settings");
  exec(
      "INSERT INTO settings (id, user_context) VALUES "
      "('default', '{\"enabled\":true,\"global_context\":\"Be brief\"}')");
  // The server is not restarted, so team and settings have to be read anew for each run.
  ASSERT_EQ(post(kP1 + "/A/run").status, 200);
  seen = executor_->seen();
  ASSERT_EQ(seen.runs.size(), 2u);
  // The second run starts from what generate_notes wrote for the first, and not from the summary
  // that the executor had stored.
  EXPECT_EQ(seen.runs[1].previous_summary, "noted summary");
  EXPECT_EQ(seen.runs[1].previous_notes_json, R"([{"type":"finding","text":"noted"}])");
  ASSERT_EQ(seen.notes.size(), 2u);
  EXPECT_EQ(seen.notes[1].team_id, "team-7");
  EXPECT_EQ(seen.notes[1].user_context, "Be brief");
}

// The content to run follows the newest entry, so a revert changes it. Archived artifacts can run,
// and a NULL code is handed over as empty text.
TEST_F(RunTest, ContentAfterARevertNullCodeAndArchivedArtifacts) {
  start_with(RecordingExecutor::Mode::Success);
  // Makes cA1 the current content of A again. cA3's runs must not supply the earlier summary,
  // since runs belong to the content and cA1 has none.
  add_event("eA4", "A", 4, "cA1", nullptr, "2026-03-04 00:00:00", "revert");
  struct Case {
    std::string artifact;
    std::string version_id;
    std::string code;
  };
  const Case cases[] = {
      {"A", "cA1", "print(1)\n"},
      {"F", "cF1", ""},
      {"B", "cB1", "def helper():\n    return 2\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.artifact);
    auto reply = post(kP1 + "/" + c.artifact + "/run");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(nlohmann::json::parse(reply.body)["artifact_version_id"], c.version_id);
    auto seen = executor_->seen();
    // The cases share one executor, so the latest run is the last element.
    EXPECT_EQ(seen.runs.back().version_id, c.version_id);
    EXPECT_EQ(seen.runs.back().code, c.code);
    EXPECT_EQ(seen.runs.back().previous_summary, std::nullopt);  // never ran before
    EXPECT_EQ(seen.notes.back().code, c.code);
  }
}

TEST_F(RunTest, ARunWithStatusErrorGetsNoNotes) {
  start_with(RecordingExecutor::Mode::ErrorStatus);
  auto reply = post(kP1 + "/A/run");
  // A run whose code failed is still a completed request: the reply is 200 and the failure is in
  // its "status".
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(nlohmann::json::parse(reply.body)["status"], "error");
  EXPECT_TRUE(executor_->seen().notes.empty());
}

TEST_F(RunTest, RefusalsBeforeTheRun) {
  start_with(RecordingExecutor::Mode::Success);
  // G and H have a version with content, so they pass the earlier checks and fail on the path
  // alone.
  add_artifact("G", "p1", "../escape.py", "2026-01-01 00:00:00");
  add_content("cG1", "G", nullptr, "import os");
  add_event("eG1", "G", 1, "cG1", nullptr, "2026-01-01 00:00:00");
  add_artifact("H", "p1", "C:\\x.py", "2026-01-01 00:00:00");
  add_content("cH1", "H", nullptr, "import os");
  add_event("eH1", "H", 1, "cH1", nullptr, "2026-01-01 00:00:00");
  // K's event points at a missing content row, which enforced foreign keys would not let in.
  exec("PRAGMA foreign_keys = OFF");
  add_artifact("K", "p1", "dangling.py", "2026-01-01 00:00:00");
  add_event("eK1", "K", 1, "gone", nullptr, "2026-01-01 00:00:00");

  // A dangling event (K) and no event at all (C) give the same answer, because neither leaves any
  // code to run.
  expect_answers("POST", {
                             {kP1 + "/E/run", 404, R"({"error":"Artifact not found"})"},
                             {kP1 + "/nope/run", 404, R"({"error":"Artifact not found"})"},
                             {"/api/research-projects/nope/artifacts/A/run", 404,
                              R"({"error":"Artifact not found"})"},
                             {kP1 + "/C/run", 404, R"({"error":"Artifact has no versions"})"},
                             {kP1 + "/K/run", 404, R"({"error":"Artifact has no versions"})"},
                             {kP1 + "/G/run", 400, R"({"error":"Invalid artifact path"})"},
                             {kP1 + "/H/run", 400, R"({"error":"Invalid artifact path"})"},
                         });
  // Shows that the route refused these requests itself, without asking the executor.
  EXPECT_TRUE(executor_->seen().runs.empty());
}

// Whatever the kind of error, the reply is a 500 with that error's own text, and the notes step is
// skipped.
TEST_F(RunTest, FailuresOfTheRun) {
  start_with(RecordingExecutor::Mode::Fail);
  using E = exec::ArtifactExecutionError;
  struct Case {
    E error;
    std::string body;
  };
  // Some errors put the given detail into a fixed sentence: connection("disk I/O error") becomes
  // "Connection error: disk I/O error". Others, such as unavailable(), carry no detail.
  const Case cases[] = {
      {E::environment_not_registered("p1"),
       R"({"error":"Environment not found for project 'p1'. Activate the project before running artifacts."})"},
      {E::shared_environment_missing("agentic-session-shared"),
       R"({"error":"Shared session venv 'agentic-session-shared' is not ready"})"},
      {E::file_not_prepared("Permission denied"),
       R"({"error":"Failed to prepare artifact file: Permission denied"})"},
      {E::background_task("output insert: task cancelled"),
       R"({"error":"Internal error while running artifact: output insert: task cancelled"})"},
      {E::database(db::DbError::connection("disk I/O error")),
       R"({"error":"Connection error: disk I/O error"})"},
      {E::unavailable(), R"({"error":"Code execution is not available"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // The previous reply has arrived by now, so no run is reading this field.
    executor_->failure = c.error;
    auto reply = post(kP1 + "/A/run");
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, c.body);
  }
  EXPECT_TRUE(executor_->seen().notes.empty());
}

TEST_F(RunTest, AClientThatGoesAwayEndsTheRun) {
  start_with(RecordingExecutor::Mode::SleepingChild);
  // The request is complete with its empty body, so the server can begin the run without waiting
  // for more bytes.
  std::string raw = "POST " + kP1 + "/A/run HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port()) +
                    "\r\nContent-Length: 0\r\n\r\n";
  // A raw socket is needed because post() returns only with a reply, and this client has to leave
  // before there is one.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::write(fd, raw.data(), raw.size()), static_cast<ssize_t>(raw.size()));
  // Closing earlier could end the request before a child exists, and then there would be nothing
  // to stop.
  ASSERT_TRUE(executor_->wait_for([](const auto& s) { return s.child_started; }));
  ::close(fd);
  // The record is marked as finished after the row is stored, so the output of the abandoned run
  // is kept as well.
  ASSERT_TRUE(executor_->wait_for([](const auto& s) { return s.finished; }));
  // Stopped means that the stop token ended the child; a time limit would show as TimedOut.
  EXPECT_EQ(executor_->seen().child_outcome, platform::Outcome::Stopped);
  // No process may outlive the client that asked for it.
  EXPECT_EQ(backend_->children().live_count(), 0u);
}

TEST_F(RunTest, TheTimeLimitEndsTheRun) {
  config_.artifact_run_time_limit = std::chrono::milliseconds(200);
  start_with(RecordingExecutor::Mode::SleepingChild);
  auto reply = post(kP1 + "/A/run");
  // Reaching the limit is not a failed request here: the executor stores a row with the status
  // "error" and the route answers 200 with it.
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(executor_->seen().child_outcome, platform::Outcome::TimedOut);
  EXPECT_EQ(backend_->children().live_count(), 0u);
}

// A client that keeps its connection open and sends its next request meanwhile is still there.
TEST_F(RunTest, APipelinedRequestIsNoHangUp) {
  start_with(RecordingExecutor::Mode::Success);
  std::string head = "Host: 127.0.0.1:" + std::to_string(port()) + "\r\nContent-Length: 0\r\n\r\n";
  // Both requests go over one connection, and the second one asks for the close. Bytes that arrive
  // during the run must not be taken for the end of the connection, which would stop the run.
  auto replies = raw_exchange(port(),
                              "POST " + kP1 + "/A/run HTTP/1.1\r\n" + head + "GET " + kP1 +
                                  "/A/latest-output HTTP/1.1\r\nConnection: close\r\n" + head,
                              2);
  // Both replies must be there before they are indexed below.
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].status, 200);
  EXPECT_EQ(replies[1].status, 200);
  // The seeded summary was "Six charts", so this text shows that the run and its notes were
  // complete before the second request was answered.
  EXPECT_EQ(nlohmann::json::parse(replies[1].body)["summary"], "noted summary");
}

}  // namespace
}  // namespace kestrin::test
