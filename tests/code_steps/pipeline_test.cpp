// The code step pipeline: a block becomes an artifact version, runs, and is stored as one result
// step with its event link, the session's thumbnails, the chart review and the notes written by
// the background task; refusals and failures become error result steps.
#include <gtest/gtest.h>

#include <thread>

#include "agent/code_steps/code_execution/code_execution.hpp"
#include "agent/code_steps/step_content/step_content.hpp"
#include "artifacts/version_writer.hpp"
#include "fixture.hpp"
#include "json/json.hpp"
#include "metadata/store.hpp"
#include "platform/file.hpp"
#include "support/assert_ok.hpp"
#include "support/python_env.hpp"

namespace kestrin::agent::code_steps::code_execution {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::seconds;

// Sends whole code blocks through execute_code_block with a real Python environment, then checks
// what is left behind: the result step, version and output rows, thumbnails and the requests the
// gateway received. The call returns once the result step is stored, while the review and the
// notes are written later by a task in background_. Tests that look at those, or count requests,
// therefore wait for that group first. A refused, failed or stopped block still returns success
// and carries its error in the step, so tests assert the call and then inspect last_step(). The
// path rule and the step content update are tested directly, without a run.
class PipelineTest : public test::CodeStepsTest {
 protected:
  // The title is fixed, and tests compare it in the stored step. A test that needs another project
  // changes project_id on the returned block.
  CodeBlock block(std::string code, std::string filename = "script.py",
                  std::string step_type = "execute_python") {
    return {session_,
            project_,
            std::move(step_type),
            "Sum it",
            std::move(code),
            std::move(filename),
            test::code_app_data().string(),
            "",
            ""};
  }
  // Copies the names out under the lock that guards phases_ and drops the first half of each pair.
  std::vector<std::string> phases() {
    std::lock_guard lock(phases_mu_);
    std::vector<std::string> out;
    for (const auto& [s, p] : phases_) out.push_back(p);
    return out;
  }
};

TEST(StepModuleName, FollowsThePathRule) {
  // The file stem is lower-cased, and each run of other characters becomes one underscore, trimmed
  // at the ends: "C:\x.py" gives "c_x.py". A leading artifacts/ is dropped. One folder is kept
  // with its letter case, but the two in "a/b/c.py" are not. Only a lower-case .py counts as the
  // suffix, so "report.PY" gives "report_py.py". When nothing usable is left the name is code.py.
  // Device names get an underscore, while com10 is not one and stays as it is.
  const std::pair<const char*, const char*> cases[] = {
      {"My Analysis.py", "my_analysis.py"},
      {"artifacts/utils/Data-Loader.py", "utils/data_loader.py"},
      {"Utils/x.py", "Utils/x.py"},
      {"a/b/c.py", "c.py"},
      {"", "code.py"},
      {"report.PY", "report_py.py"},
      {"artifacts/plots/Sales Chart.py", "plots/sales_chart.py"},
      {"Sales Report.py", "sales_report.py"},
      {"--x--.py", "x.py"},
      {"é.py", "code.py"},
      {"../x.py", "x.py"},
      {"a/b/..", "code.py"},
      {"What drives churn?.py", "what_drives_churn.py"},
      {"./analysis.py", "analysis.py"},
      {"C:\\x.py", "c_x.py"},
      // Names and folders that Windows opens as devices stay files of their own.
      {"aux.py", "aux_.py"},
      {"NUL.py", "nul_.py"},
      {"com1.py", "com1_.py"},
      {"com10.py", "com10.py"},
      {"CON/x.py", "CON_/x.py"},
      {"lpt9/aux.py", "lpt9_/aux_.py"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(step_module_name(in), out) << in;
}

// A new version written while the agent's run waits for its environment (the metadata file's
// lock held) is the one the run writes, runs and reports: the file never keeps older code.
TEST_F(PipelineTest, ARunOverlappingANewVersionRunsAndReportsTheCurrentCode) {
  auto s = services();
  auto metadata = platform::open_file(test::code_app_data() / ".kestrin-metadata",
                                      {.access = platform::Access::ReadWrite});
  ASSERT_OK(metadata);
  // Taken before the runner starts; otherwise the run could get past its environment lookup before
  // the newer version exists.
  ASSERT_EQ(metadata::lock_metadata_file(*metadata), platform::LockResult::Acquired);
  // Lives outside the thread and is read only after the join, so it needs no lock.
  CodeStepResult<void> ran;
  std::thread runner([&] {
    ran = execute_code_block(s, *pool_, block("def display():\n    return 1\n", "overlap.py"));
  });
  // The count comes back as text, hence the comparison with "1".
  auto versions = [&] {
    return text(
        "SELECT COUNT(*) FROM artifact_version_events e JOIN project_artifacts a ON "
        "a.id = e.artifact_id WHERE a.project_id = ? AND a.path = 'overlap.py'",
        {project_});
  };
  // The agent's own version is written before the run looks its environment up.
  for (int i = 0; i < 300 && versions() != "1"; ++i) {
    // Polls for about 3 seconds at 10 ms a turn, then goes on either way.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // An EXPECT, not an ASSERT: returning early here would destroy a thread that has not been
  // joined, which ends the whole process. The connection below is tested with an if for the same
  // reason.
  EXPECT_EQ(versions(), "1");
  const std::string newer = "def display():\n    return 2\n";
  if (auto conn = pool_->get()) {
    EXPECT_OK(artifacts::version_writer::create_or_append_artifact_version(
        conn->get(), project_, "overlap.py", newer, std::nullopt, "agent_generated"));
  }
  metadata->reset();  // releases the lock
  runner.join();
  ASSERT_OK(ran);

  json step = last_step();
  // The block was submitted with the older code, yet the step must show the code, version number
  // and result of the newer one, all three in agreement.
  EXPECT_EQ(step["code"], newer);
  EXPECT_EQ(step["version"], 2);
  EXPECT_EQ(step["output"], R"({"type":"primitive","value":2})");
  // The file is compared through the function that builds its content, not with the bare code.
  EXPECT_EQ(test::read_text(project_dir_ / "artifacts" / "overlap.py"),
            artifacts::artifact_run::artifact_file_content(newer));
  ASSERT_TRUE(background_->wait_for(seconds(30)));
}

TEST_F(PipelineTest, ABlockRunsAndItsStepIsNotedInTheBackground) {
  auto s = services();
  ASSERT_OK(
      execute_code_block(s, *pool_, block("def display():\n    return 1 + 2\n", "My Sum.py")));
  // Checked before waiting for the background task, so all three phases must have been recorded by
  // the time the call returns.
  EXPECT_EQ(phases(),
            (std::vector<std::string>{"writing_code", "running_code", "interpreting_results"}));
  ASSERT_TRUE(background_->wait_for(seconds(30)));

  json step = last_step();
  // Twelve keys are the eleven checked below and code, so an added or dropped key fails here.
  ASSERT_EQ(step.size(), 12u) << step.dump();
  EXPECT_EQ(step["content_type"], "result_execute_python");
  EXPECT_EQ(step["status"], "success");
  EXPECT_EQ(step["title"], "Sum it");
  EXPECT_EQ(step["filename"], "my_sum.py");
  // The output is JSON held inside a string, not a nested object, so it is compared as text.
  EXPECT_EQ(step["output"], R"({"type":"primitive","value":3})");
  EXPECT_EQ(step["summary"], "Result: 3");
  EXPECT_EQ(step["exit_code"], 0);
  EXPECT_TRUE(step["elapsed_ms"].is_number_integer());
  EXPECT_EQ(step["chart_review"], nullptr);
  EXPECT_EQ(step["version"], 1);
  // The test scripts no reply, so these two notes come from the fake gateway's standing answer.
  EXPECT_EQ(step["notes"], json::parse(R"([{"text":"Total is **3**.","type":"finding"},
                                          {"text":"- **Approach:** a sum","type":"methodology"}])"));
  // Stored compact, keys in ascending order.
  auto raw = text("SELECT content_json FROM research_steps WHERE session_id = ?", {session_});
  ASSERT_TRUE(raw.has_value());
  EXPECT_TRUE(raw->starts_with(R"({"chart_review":null,"code":"def display():)"));
  // Parsing and dumping again must give the same bytes, which covers the order of every key and
  // not just the first.
  EXPECT_EQ(*raw, kestrin::json::dump_sorted(json::parse(*raw)));

  const std::string step_id =
      *text("SELECT id FROM research_steps WHERE session_id = ?", {session_});
  // The version event must point back to the stored step, which ties the artifact's history to the
  // session.
  EXPECT_EQ(text("SELECT e.step_id FROM artifact_version_events e JOIN project_artifacts a ON "
                 "a.id = e.artifact_id WHERE a.path = 'my_sum.py'"),
            step_id);
  EXPECT_EQ(text("SELECT summary FROM project_artifact_outputs o JOIN project_artifact_versions v "
                 "ON v.id = o.artifact_version_id JOIN project_artifacts a ON a.id = v.artifact_id "
                 "WHERE a.path = 'my_sum.py'"),
            "Result: 3");
  // The notes are kept twice, in the step and in the output row, and both copies must agree.
  EXPECT_EQ(
      text("SELECT o.notes_json FROM project_artifact_outputs o JOIN "
           "project_artifact_versions v ON v.id = o.artifact_version_id JOIN "
           "project_artifacts a ON a.id = v.artifact_id WHERE a.path = 'my_sum.py'"),
      R"([{"text":"Total is **3**.","type":"finding"},{"text":"- **Approach:** a sum","type":"methodology"}])");

  auto notes = gateway_bodies("agent_notes");
  ASSERT_EQ(notes.size(), 1u);
  // The result is a number with no picture, so no review is asked for.
  EXPECT_TRUE(gateway_bodies("CHART_REVIEW").empty());
  EXPECT_EQ(notes[0]["model"], "claude-haiku-4-5");
  EXPECT_FALSE(notes[0].contains("max_tokens"));
  const json& system = notes[0]["messages"][0];
  EXPECT_EQ(system["role"], "system");
  EXPECT_EQ(system["cache_control"]["type"], "ephemeral");
  EXPECT_TRUE(system["content"].get<std::string>().starts_with(
      "Analyze this code step and its result. Respond with:\n\n1. FINDING:"));
  const json& user = notes[0]["messages"][1]["content"];
  ASSERT_EQ(user.size(), 1u);  // no picture
  // The block's code ends in its own newline, which is why an empty line precedes the closing
  // fence.
  EXPECT_TRUE(user[0]["text"].get<std::string>().starts_with(
      "Code:\n```python\ndef display():\n    return 1 + 2\n\n```\n\nResult summary:\nResult: 3\n\n"
      "For reference, the datetime is currently "));
}

TEST_F(PipelineTest, APandasTableWithGapsAndInfinitiesKeepsItsOutputAndSummary) {
  // Missing cells are NaN and the divisions by zero infinities: all of them are null.
  auto s = services();
  // The gaps arise in three ways: Rome has no sales, so its ratio is missing too; 6 / 0 gives
  // infinity; -3 / 0 gives negative infinity. JSON can hold none of these as a number.
  ASSERT_OK(execute_code_block(
      s, *pool_,
      block("import io\n"
            "import pandas as pd\n"
            "def display():\n"
            "    df = pd.read_csv(io.StringIO('city,sales,units\\nOslo,10,2\\nRome,,4\\n,6,0\\n"
            "Bern,-3,0\\n'))\n"
            "    df['per_unit'] = df['sales'] / df['units']\n"
            "    return df\n",
            "gaps.py")));
  json step = last_step();
  ASSERT_EQ(step["status"], "success") << step.dump();
  ASSERT_TRUE(step["output"].is_string()) << step.dump();
  json output = json::parse(step["output"].get<std::string>());
  EXPECT_EQ(output["total_rows"], 4);
  // The missing cell makes pandas store sales as floating point, so 10 becomes 10.0, while units
  // has no gap and stays whole.
  EXPECT_EQ(output["data"], json::parse(R"([
      {"city":"Oslo","sales":10.0,"units":2,"per_unit":5.0},
      {"city":"Rome","sales":null,"units":4,"per_unit":null},
      {"city":null,"sales":6.0,"units":0,"per_unit":null},
      {"city":"Bern","sales":-3.0,"units":0,"per_unit":null}])"));
  // The summary prints 10.0 as 10. The stats skip nulls: per_unit keeps only 10 / 2 = 5, so it has
  // one unique value that is both min and max. Units has 2, 4, 0, 0 and so three unique values.
  EXPECT_EQ(step["summary"],
            "DataFrame with 4 rows, columns: [city, sales, units, per_unit]\n"
            "All rows:\n"
            "  city: Oslo, sales: 10, units: 2, per_unit: 5\n"
            "  city: Rome, sales: null, units: 4, per_unit: null\n"
            "  city: null, sales: 6, units: 0, per_unit: null\n"
            "  city: Bern, sales: -3, units: 0, per_unit: null\n"
            "Column stats:\n"
            "  city: 3 unique, e.g. [\"Bern\", \"Oslo\", \"Rome\"]\n"
            "  sales: 3 unique, min=-3, max=10\n"
            "  units: 3 unique, min=0, max=4\n"
            "  per_unit: 1 unique, min=5, max=5");
}

TEST_F(PipelineTest, AChartIsReviewedAndTheReviewRewritesTheSummary) {
  // The flag is the string "True" and the fix is null, so the reply also exercises the lenient
  // reading on its way into the database.
  script("CHART_REVIEW",
         "```json\n{\"description\": \"Bars.\", \"has_issues\": \"True\", \"issue_summary\": "
         "\"All bars are zero\", \"fix_suggestion\": null}\n```");
  auto s = services();
  ASSERT_OK(execute_code_block(s, *pool_,
                               block("import vexora.figures as vf\n"
                                     "def display():\n"
                                     "    return vf.Figure(data=[{'type': 'bar', 'y': [0, 0]}])\n",
                                     "chart.py")));
  ASSERT_TRUE(background_->wait_for(seconds(30)));
  json step = last_step();
  ASSERT_EQ(step["status"], "success") << step.dump();
  // The flag is stored as a real boolean, and the description is not stored.
  EXPECT_EQ(
      step["chart_review"],
      json::parse(
          R"({"fix_suggestion":null,"has_issues":true,"issue_summary":"All bars are zero"})"));
  // The summary as it stood before the review; the reviewer is sent this text and the issue is
  // appended to it afterwards.
  const std::string base = "Vexora figure with 1 trace(s), types: [bar]\nbar: [y]: (0), (0)";
  // A null fix leaves the label in place with nothing after it.
  EXPECT_EQ(step["summary"], base + "\n\nCHART ISSUE: All bars are zero\nSuggested fix: ");
  EXPECT_EQ(step["notes"].size(), 2u);  // the review's writes and the notes' both kept

  auto reviews = gateway_bodies("CHART_REVIEW");
  ASSERT_EQ(reviews.size(), 1u);
  EXPECT_EQ(reviews[0]["max_tokens"], 512);
  // 56 is the length of the expected sentence, so the two have to change together.
  EXPECT_EQ(reviews[0]["messages"][0]["content"].get<std::string>().substr(0, 56),
            "You are reviewing a chart image produced by Python code.");
  const json& parts = reviews[0]["messages"][1]["content"];
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_TRUE(parts[0]["text"].get<std::string>().starts_with(
      "Code that produced this chart:\n```python\n"));
  EXPECT_TRUE(parts[0]["text"].get<std::string>().ends_with(
      "Text summary of result:\n" + base +
      "\n\nNow look at the actual chart image and review it."));
  EXPECT_TRUE(
      parts[1]["image_url"]["url"].get<std::string>().starts_with("data:image/png;base64,iVBOR"));

  auto notes = gateway_bodies("agent_notes");
  ASSERT_EQ(notes.size(), 1u);
  const json& user = notes[0]["messages"][1]["content"];
  ASSERT_EQ(user.size(), 2u);
  // The notes prompt already carries the issue, which shows that the review finishes and rewrites
  // the summary before the notes are requested.
  EXPECT_NE(user[0]["text"].get<std::string>().find("CHART ISSUE: All bars are zero"),
            std::string::npos);
  // Both calls get the same picture.
  EXPECT_EQ(user[1]["image_url"]["url"], parts[1]["image_url"]["url"]);

  auto thumbs = text("SELECT thumbnails_json FROM research_sessions WHERE id = ?", {session_});
  ASSERT_TRUE(thumbs.has_value());
  EXPECT_EQ(json::parse(*thumbs).size(), 1u);
}

TEST_F(PipelineTest, FailedRunsAndWriteUpsAreNeitherReviewedNorNoted) {
  auto s = services();
  // The error is raised while the module loads, before any display function exists.
  ASSERT_OK(execute_code_block(s, *pool_, block("raise RuntimeError('no data')\n", "fails.py")));
  json failed = last_step();
  EXPECT_EQ(failed["status"], "error");
  EXPECT_NE(failed["output"].get<std::string>().find("RuntimeError: no data"), std::string::npos);
  EXPECT_EQ(failed["exit_code"], 1);
  EXPECT_EQ(failed["summary"], "");

  // This figure would qualify for a review in an ordinary step; the step type alone is what keeps
  // it from one.
  ASSERT_OK(execute_code_block(
      s, *pool_,
      block(
          "import vexora.figures as vf\ndef display():\n    return vf.Figure(data=[{'y': [1]}])\n",
          "report.py", "writeup")));
  json writeup = last_step();
  EXPECT_EQ(writeup["content_type"], "result_writeup");
  EXPECT_EQ(writeup["status"], "success");
  // Waiting first matters for the zero count: a task still running could send its request after
  // the check.
  ASSERT_TRUE(background_->wait_for(seconds(10)));
  EXPECT_EQ(gateway_->request_count(), 0u);
  // The write-up's figure still reaches the session's thumbnails.
  EXPECT_TRUE(
      text("SELECT thumbnails_json FROM research_sessions WHERE id = ?", {session_}).has_value());
}

TEST_F(PipelineTest, RefusalsAndFailuresAreErrorResults) {
  auto s = services();
  // Both names reduce to sales_report.py, so the second block collides with the first even though
  // the given names differ.
  ASSERT_OK(execute_code_block(s, *pool_, block("x = 1\n", "Sales Report.py")));
  ASSERT_OK(execute_code_block(s, *pool_, block("x = 2\n", "sales_report.py")));
  json refused = last_step();
  // The whole object is compared: a refused block stores empty code, no elapsed time, exit code -1
  // and no version key at all.
  EXPECT_EQ(refused,
            json::parse(R"({"chart_review":null,"code":"","content_type":"result_execute_python",
      "elapsed_ms":null,"exit_code":-1,"filename":"sales_report.py","notes":[],
      "output":"An artifact already exists at 'sales_report.py'. To change it, use <edit_file>, <overwrite_file>, or <rerun_file> on 'sales_report.py' instead of creating a new file. To create a separate artifact, choose a different filename.",
      "status":"error","summary":"","title":"Sum it"})"));
  // The refusal happens before anything is written, so the first version stays the only one.
  EXPECT_EQ(text("SELECT COUNT(*) FROM project_artifact_versions v JOIN project_artifacts a ON "
                 "a.id = v.artifact_id WHERE a.path = 'sales_report.py'"),
            "1");

  CodeBlock bad = block("x = 3\n", "Odd Name.py");
  // An id of two dots would name the parent folder when used in a path, so it is rejected.
  bad.project_id = "..";
  ASSERT_OK(execute_code_block(s, *pool_, bad));
  json failed = last_step();
  EXPECT_EQ(failed["output"], "Execution failed: Invalid project_id: ..");
  EXPECT_EQ(failed["code"], "x = 3\n");
  // The name is kept as given, not reduced to odd_name.py.
  EXPECT_EQ(failed["filename"], "Odd Name.py");
  // Indexing a missing key of a non-const json gives null, so this holds whether the version is
  // absent or null.
  EXPECT_EQ(failed["version"], nullptr);
  // The last phase recorded must be the clearing one, so a failed block does not leave an earlier
  // phase standing.
  EXPECT_EQ(phases().back(), "<cleared>");

  // A project whose environment is not registered runs into an error result that says so.
  const std::string other = "p-noenv";
  exec(
      "INSERT INTO research_projects (id, name, created_at, updated_at) VALUES "
      "(?, 'P', '2026-01-01 00:00:00', '2026-01-01 00:00:00')",
      {other});
  CodeBlock noenv = block("x = 4\n", "n.py");
  noenv.project_id = other;
  ASSERT_OK(execute_code_block(s, *pool_, noenv));
  json missing = last_step();
  EXPECT_EQ(missing["status"], "error");
  EXPECT_EQ(missing["output"], "Environment not found for project: p-noenv");
  // The exit code is 1 here, as for a script that failed, unlike the -1 of a refused or stopped
  // block.
  EXPECT_EQ(missing["exit_code"], 1);
  EXPECT_EQ(missing["summary"], "");
  std::error_code ec;
  // The application data folder is shared by the whole process, so the test removes the project
  // folder itself. The error code overload keeps a failed removal from throwing.
  fs::remove_all(test::code_app_data() / "projects" / other, ec);
}

TEST_F(PipelineTest, AStopDuringARunStoresTheStoppedResultAndNoNotes) {
  auto s = services();
  // The script creates this file as its first act, which tells the stopper that Python is really
  // running.
  const fs::path started = dir_ / "started";
  std::stop_source stop;
  // Declared after the flag path and the stop source, so it is joined before either is destroyed.
  std::jthread stopper([&] {
    // Waits up to about 30 seconds, then requests the stop anyway so the test cannot sit through
    // the script's long sleep.
    for (int i = 0; i < 3000 && !fs::exists(started); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop.request_stop();
  });
  // The path is dumped as a JSON string so that its quotes and backslashes are escaped in a form
  // Python reads too. The 300 second sleep makes sure that only the stop can end the run.
  ASSERT_OK(execute_code_block(
      s, *pool_,
      block("import time\nopen(" + json(started.string()).dump() +
                ", 'w').write('x')\ntime.sleep(300)\ndef display():\n    return 1\n",
            "waits.py"),
      stop.get_token()));
  json step = last_step();
  EXPECT_EQ(step["status"], "error");
  EXPECT_EQ(step["output"], "Execution stopped: the session was stopped before the run finished.");
  EXPECT_EQ(step["exit_code"], -1);
  ASSERT_TRUE(background_->wait_for(seconds(10)));
  EXPECT_EQ(gateway_->request_count(), 0u);
}

TEST_F(PipelineTest, NotesStopWithTheirSession) {
  fakes::FakeReply stalled = fakes::GatewayReply::stream({});
  // The gateway takes the request but holds back even the response head, so the notes call hangs
  // until it is cancelled or released.
  stalled.stall = fakes::FakeReply::Stall::BeforeHead;
  script_reply("agent_notes", stalled);
  auto s = services();
  std::stop_source session;
  ASSERT_OK(execute_code_block(s, *pool_, block("def display():\n    return 5\n", "five.py"),
                               session.get_token()));
  // The stop must land while the notes call is under way, so the test waits until the request has
  // reached the gateway.
  ASSERT_TRUE(gateway_->wait_for_stalls(1));
  EXPECT_EQ(background_->running(), 1u);
  session.request_stop();
  // The task has to end while the gateway is still stalled; releasing first would let a reply end
  // it and prove nothing about the stop.
  ASSERT_TRUE(background_->wait_for(seconds(10)));
  gateway_->release_stalls();
  EXPECT_EQ(last_step()["notes"], json::array());
  // The row exists but its notes column is null, which reads back as no value. No filter is needed
  // because this test produces a single output row.
  EXPECT_EQ(text("SELECT notes_json FROM project_artifact_outputs"), std::nullopt);
}

TEST_F(PipelineTest, ConcurrentReadModifyWritesOfOneStepLoseNoKey) {
  exec(
      "INSERT INTO research_steps (id, session_id, sequence_number, step_type, content_json, "
      "created_at) VALUES ('st', ?, 0, 'result', '{\"a\":0,\"b\":0}', '2026-01-01 00:00:00')",
      {session_});
  // Each thread takes its own connection, so the two really compete in the database.
  auto bump = [&](const char* key) {
    auto conn = pool_->get();
    ASSERT_OK(conn);
    for (int i = 0; i < 40; ++i) {
      // The callback changes the parsed content and returns true to have it saved. Reading and
      // writing must be one unit: if both threads read a=5, b=7, one would save a=6, b=7 and the
      // other a=5, b=8, losing the first increment.
      auto m = code_steps::step_content::modify_step_content(conn->get(), "st", [&](json& c) {
        c[key] = c[key].get<int>() + 1;
        return true;
      });
      ASSERT_OK(m);
    }
  };
  {
    // Both threads are joined at the end of this block, so the content is read only after all 80
    // updates.
    std::jthread a(bump, "a");
    std::jthread b(bump, "b");
  }
  auto content = json::parse(*text("SELECT content_json FROM research_steps WHERE id = 'st'"));
  EXPECT_EQ(content, json::parse(R"({"a":40,"b":40})"));
}

}  // namespace
}  // namespace kestrin::agent::code_steps::code_execution
