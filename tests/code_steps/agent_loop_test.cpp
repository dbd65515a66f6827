// Sessions through the agent loop with the code executors connected: the fake gateway's replies
// hold action blocks, the code runs for real in the shared environment, and the next turn's
// request shows what the model was told.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "agent/actions/execute_flarn_app/app_step.hpp"
#include "agent/code_steps/code_execution/code_execution.hpp"
#include "agent/code_steps/executors/connect.hpp"
#include "agent/run/services/services.hpp"
#include "agent/run/session_agent/session_agent.hpp"
#include "agent/run/task_registry/task_registry.hpp"
#include "common/text.hpp"
#include "db/research_steps.hpp"
#include "fixture.hpp"
#include "json/json.hpp"
#include "previews/preview_process/preview_process.hpp"
#include "previews/preview_state/preview_state.hpp"
#include "previews/texts.hpp"
#include "support/assert_ok.hpp"
#include "support/http_client.hpp"
#include "support/port_range.hpp"

namespace kestrin::test {
namespace {

using nlohmann::json;

// One streamed answer: the whole text in a single event, a finish reason of "stop", then the end
// marker.
fakes::FakeReply agent_reply(const std::string& text) {
  return fakes::GatewayReply::stream(
      {fakes::sse::text(text), fakes::sse::finish("stop"), std::string(fakes::sse::kDone)});
}

// The reply that ends a session. Scripted after a reply with code it makes two turns, which is why
// the tests expect two request bodies and look in the second for what the model was told.
const std::string kDone =
    "<done>\n<follow_up_prompt>Next?</follow_up_prompt>\n<follow_up_questions>\n- One\n- Two\n- "
    "Three\n</follow_up_questions>\n</done>";

// The code stands on lines of its own. The stored version is compared with the bare code later, so
// the two line breaks next to the tags must not become part of it.
std::string python_block(const std::string& filename, const std::string& code) {
  return "<execute_python><title>Step</title><filename>" + filename + "</filename><code>\n" + code +
         "\n</code></execute_python>";
}

// The user texts of an agent request, joined.
std::string user_texts(const json& body) {
  std::string out;
  for (const auto& m : body["messages"]) {
    // Replies of the assistant are left out, so a match shows what the model was told and not what
    // it wrote itself.
    if (m.value("role", "") != "user") continue;
    if (m["content"].is_string()) {
      // Content comes either as one string or as a list of parts; a part without text adds
      // nothing. The line break after each message keeps a phrase from matching across two of
      // them.
      out += m["content"].get<std::string>();
    } else if (m["content"].is_array()) {
      for (const auto& p : m["content"]) out += p.value("text", "");
    }
    out += "\n";
  }
  return out;
}

class AgentLoopTest : public CodeStepsTest {
 protected:
  void SetUp() override {
    CodeStepsTest::SetUp();
    // A fatal assertion in the base class leaves only its own SetUp, so without this check the
    // lines below would go on with a fixture that is half made.
    if (HasFatalFailure()) return;
    // The request that the session has to answer. It is stored as a step before start_agent, so
    // the agent finds it in the database when its task starts.
    json human = {{"content_type", "human"}, {"text", "Sum the sales in data/sales.csv"},
                  {"hidden", false},         {"uploaded_files", json::array()},
                  {"source", "typed"},       {"skill_expansions", json::array()}};
    auto conn = pool_->get();
    ASSERT_OK(conn);
    ASSERT_OK(db::append_research_step(conn->get(), session_, "human",
                                       kestrin::json::dump_sorted(human)));
  }
  void TearDown() override {
    // The tasks use the pool and services of the base class, so they are stopped before it takes
    // those down. The registry is null where a test never started the agent.
    if (registry_) registry_->stop_all(std::chrono::seconds(60));
    CodeStepsTest::TearDown();
  }

  // Starts the session's agent with the code executors connected.
  void start_agent() {
    auto code = services();
    // A plain session keeps the app step that services() gives; AppStepTest puts in its own. This
    // is read once, so app_step_ has to be set before start_agent.
    if (app_step_) code.run_flarn_app_step = app_step_;
    // From here on the services are shared and const, so nothing in the bundle can be replaced
    // once the agent runs.
    code_ = std::make_shared<const agent::code_steps::code_execution::CodeExecutionServices>(
        std::move(code));
    auto s = std::make_shared<agent::run::services::AgentServices>();
    s->app_data_path = code_app_data().string();
    s->llm = llm_;
    // A step write that has to be retried waits 1 ms, so that retries do not slow the tests.
    s->settings.step_writes.retry_wait = std::chrono::milliseconds(1);
    // Events go nowhere: the tests read results from the database and from the requests that the
    // gateway received.
    s->broadcast = [](std::string_view, std::string_view, bool) {};
    agent::code_steps::executors::connect_code_executors(s->executors, code_);
    registry_ = std::make_shared<agent::run::task_registry::SessionTaskRegistry>();
    // The agent and the test hold the same registry, through which wait_for_end and TearDown see
    // the running task.
    agent_ = std::make_shared<agent::run::session_agent::SessionAgent>(s, registry_);
    agent_->start_session_task(session_, *pool_);
  }
  void wait_for_end() {
    // 60,000 looks with 2 ms between them allow at least 120 seconds. The loop ends as soon as the
    // registry no longer knows the session.
    for (int i = 0; i < 60'000 && registry_->lookup(session_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_FALSE(registry_->lookup(session_)) << "the session's task never ended";
  }
  std::vector<json> results() {
    std::vector<json> out;
    for (auto& c : step_contents()) {
      // Result steps of every kind share this prefix, such as result_execute_python and
      // result_flarn_app. The human step is left out and the order of the steps is kept.
      if (c.value("content_type", "").starts_with("result_")) out.push_back(c);
    }
    return out;
  }

  std::shared_ptr<const agent::code_steps::code_execution::CodeExecutionServices> code_;
  agent::code_steps::code_execution::FlarnAppStep app_step_;  // unset: the services' own
  std::shared_ptr<agent::run::task_registry::SessionTaskRegistry> registry_;
  std::shared_ptr<agent::run::session_agent::SessionAgent> agent_;
};

TEST_F(AgentLoopTest, APandasTableOnAProjectCsvIsStoredSummarisedPromotedAndNoted) {
  std::filesystem::create_directories(project_dir_ / "data");
  // The code below opens this file by a relative path, so the run has to reach the project's files
  // from its working folder.
  std::ofstream(project_dir_ / "data" / "sales.csv") << "city,sales\nOslo,1\nRome,2\nOslo,4\n";
  const std::string code =
      "import pandas as pd\n"
      "def display():\n"
      "    df = pd.read_csv('data/sales.csv')\n"
      "    return df.groupby('city', as_index=False).agg(total=('sales', 'sum'), "
      "mean=('sales', 'mean'))";
  // Replies are handed out in the order they are scripted: the first turn gets the code block, the
  // second the closing block.
  script_reply("agent_engine_loop", agent_reply(python_block("sum_sales.py", code)));
  script_reply("agent_engine_loop", agent_reply(kDone));
  start_agent();
  wait_for_end();

  auto res = results();
  // Fatal, because the lines below index the first result.
  ASSERT_EQ(res.size(), 1u) << json(step_contents()).dump();
  EXPECT_EQ(res[0]["content_type"], "result_execute_python");
  EXPECT_EQ(res[0]["status"], "success") << res[0].dump();
  // Oslo has 1 and 4, so a total of 5 and a mean of 2.5; Rome has a single 2. A mean that is a
  // whole number is written as 2, without a decimal part, both in the row and in the column's
  // minimum.
  const std::string summary =
      "DataFrame with 2 rows, columns: [city, total, mean]\n"
      "All rows:\n"
      "  city: Oslo, total: 5, mean: 2.5\n"
      "  city: Rome, total: 2, mean: 2\n"
      "Column stats:\n"
      "  city: 2 unique, e.g. [\"Oslo\", \"Rome\"]\n"
      "  total: 2 unique, min=2, max=5\n"
      "  mean: 2 unique, min=2, max=2.5";
  EXPECT_EQ(res[0]["summary"], summary);
  // The artifact, its version with the block's code, and the promoted file.
  EXPECT_EQ(text("SELECT COUNT(*) FROM project_artifacts WHERE project_id = ? AND path = ?",
                 {project_, std::string("sum_sales.py")}),
            "1");
  EXPECT_EQ(text("SELECT v.code FROM project_artifact_versions v JOIN project_artifacts a ON "
                 "a.id = v.artifact_id WHERE a.path = 'sum_sales.py'"),
            code);
  EXPECT_TRUE(std::filesystem::exists(project_dir_ / "artifacts" / "sum_sales.py"));
  // An output belongs to a version and a version to an artifact, hence the two joins. The promoted
  // output must hold the same summary as the step.
  EXPECT_EQ(text("SELECT o.summary FROM project_artifact_outputs o JOIN project_artifact_versions "
                 "v ON v.id = o.artifact_version_id JOIN project_artifacts a ON a.id = "
                 "v.artifact_id WHERE a.path = 'sum_sales.py'"),
            summary);
  // The next turn was told the summary.
  auto bodies = gateway_bodies("agent_engine_loop");
  ASSERT_EQ(bodies.size(), 2u);
  // A line from the middle of the summary is looked for, so a message that carried only the status
  // would not pass.
  EXPECT_NE(user_texts(bodies[1]).find("  total: 2 unique, min=2, max=5"), std::string::npos);
  // The notes land in the step once the background task is done.
  ASSERT_TRUE(background_->wait_for(std::chrono::seconds(60)));
  // Read again, because the first copy was taken before the notes were known to be written.
  res = results();
  ASSERT_TRUE(res[0].contains("notes")) << res[0].dump();
  // The gateway is a fake, so this is a fixed text and does not follow from the table.
  EXPECT_EQ(res[0]["notes"][0]["text"], "Total is **3**.");
}

TEST_F(AgentLoopTest, OrdinaryFileNamesRunAsTheirArtifactPaths) {
  // Each name with the path it has to become. "aux" is a reserved device name on Windows and gets
  // an underscore; the question is put in lower case, with underscores for spaces and without its
  // mark; a leading "./" goes; of a path that climbs out only the last part is left.
  const std::pair<std::string, std::string> names[] = {
      {"aux.py", "aux_.py"},
      {"What drives churn?.py", "what_drives_churn.py"},
      {"./analysis.py", "analysis.py"},
      {"../../outside/escape.py", "escape.py"},
  };
  std::string reply;
  // All four blocks go into one reply, so a single turn has to run them all. Each returns its own
  // index.
  for (size_t i = 0; i < std::size(names); ++i) {
    reply += python_block(names[i].first, "def display():\n    return " + std::to_string(i));
  }
  script_reply("agent_engine_loop", agent_reply(reply));
  script_reply("agent_engine_loop", agent_reply(kDone));
  start_agent();
  wait_for_end();

  auto res = results();
  ASSERT_EQ(res.size(), std::size(names)) << json(step_contents()).dump();
  // Results are matched to names by position, so this also requires that the blocks are stored in
  // the order they were written.
  for (size_t i = 0; i < std::size(names); ++i) {
    const auto& [name, path] = names[i];
    SCOPED_TRACE(name);
    EXPECT_EQ(res[i]["status"], "success") << res[i].dump();
    EXPECT_EQ(res[i]["filename"], path);
    EXPECT_EQ(text("SELECT COUNT(*) FROM project_artifacts WHERE project_id = ? AND path = ?",
                   {project_, path}),
              "1");
    EXPECT_TRUE(fs::is_regular_file(project_dir_ / "artifacts" / path));
  }
  // From the artifacts folder "../../outside" leads to a sibling of the project folder, so this is
  // where the file's folder would appear if the name were used as given.
  EXPECT_FALSE(fs::exists(project_dir_.parent_path() / "outside"));
}

TEST_F(AgentLoopTest, ARaisingScriptGivesItsTracebackAndTheNextTurnIsToldSo) {
  script_reply("agent_engine_loop",
               agent_reply(python_block("fails.py",
                                        "def display():\n    raise ValueError('bad "
                                        "column')")));
  script_reply("agent_engine_loop", agent_reply(kDone));
  start_agent();
  wait_for_end();
  auto res = results();
  ASSERT_EQ(res.size(), 1u);
  EXPECT_EQ(res[0]["status"], "error");
  // The default keeps a missing output from throwing, so the checks below fail with a message
  // instead.
  const std::string output = res[0].value("output", "");
  EXPECT_NE(output.find("Traceback"), std::string::npos) << output;
  // The traceback's last line is wanted as well as its heading, since it is the part that names
  // the error.
  EXPECT_NE(output.find("ValueError: bad column"), std::string::npos) << output;
  auto bodies = gateway_bodies("agent_engine_loop");
  ASSERT_EQ(bodies.size(), 2u);
  const std::string told = user_texts(bodies[1]);
  // The next turn must hear of the failure itself as well as the text, so the status is looked for
  // as an attribute.
  EXPECT_NE(told.find("status=\"error\""), std::string::npos) << told;
  EXPECT_NE(told.find("ValueError: bad column"), std::string::npos) << told;
  // A failed run is not noted.
  ASSERT_TRUE(background_->wait_for(std::chrono::seconds(30)));
  // The background work has to be over first; before that, an empty list could just mean that no
  // request had been made yet.
  EXPECT_TRUE(gateway_bodies("agent_notes").empty());
}

TEST_F(AgentLoopTest, AnEditBeforeAReadIsRefused) {
  // The edit is in the session's first reply, so no read of the file can have come before it.
  script_reply("agent_engine_loop",
               agent_reply("<edit_file path=\"case.py\" title=\"Fix\"><old_string>a</old_string>"
                           "<new_string>b</new_string></edit_file>"));
  script_reply("agent_engine_loop", agent_reply(kDone));
  start_agent();
  wait_for_end();
  auto res = results();
  ASSERT_EQ(res.size(), 1u) << json(step_contents()).dump();
  EXPECT_EQ(res[0]["status"], "error");
  EXPECT_NE(res[0].dump().find("read"), std::string::npos) << res[0].dump();
  // Still one version: the refused edit must not have stored another.
  EXPECT_EQ(text("SELECT COUNT(*) FROM project_artifact_versions WHERE artifact_id = 'a-1'"), "1");
}

TEST_F(AgentLoopTest, AStopDuringARunEndsItAndSaysSo) {
  const fs::path started = dir_ / "started";
  // The path is put into the Python code as a JSON string, whose quotes and escapes make a Python
  // literal for a path like this. The code makes the file first and then sleeps far longer than
  // the test waits.
  script_reply(
      "agent_engine_loop",
      agent_reply(python_block("waits.py", "import time\nopen(" + json(started.string()).dump() +
                                               ", 'w').write('x')\ntime.sleep(300)")));
  start_agent();
  // Up to 60 seconds for the code to begin. A stop sent earlier could meet the session before the
  // run and would then test something else.
  for (int i = 0; i < 6000 && !fs::exists(started); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(fs::exists(started));
  agent_->stop_session_task(session_, 60);
  wait_for_end();
  auto res = results();
  // The stopped run still leaves a result step, so the session does not keep a block without an
  // answer.
  ASSERT_EQ(res.size(), 1u) << json(step_contents()).dump();
  EXPECT_EQ(res[0]["output"],
            "Execution stopped: the session was stopped before the run finished.");
}

std::string app_block(const std::string& filename, const std::string& code) {
  return "<flarn_app>\n<title>Sales explorer</title>\n<filename>" + filename +
         "</filename>\n<code>\n" + code + "\n</code>\n</flarn_app>";
}

// App blocks with the backend's real previews: uv runs the shim in the shared environment on a
// port of this process's own range, the browser package photographs the page with Chromium.
class AppStepTest : public AgentLoopTest {
 protected:
  // Builds the app step on top of the base fixture and leaves it in app_step_, where start_agent
  // picks it up.
  void SetUp() override {
    AgentLoopTest::SetUp();
    if (HasFatalFailure()) return;
    namespace pp = previews::preview_process;
    pp::PreviewSettings ps;
    ps.first_port = test::own_port_range(15000);
    // The range includes both ends, so it has 20 ports: a first port of 15000 would end at 15019.
    ps.last_port = static_cast<uint16_t>(ps.first_port + 19);
    ps.stop_grace = std::chrono::milliseconds(500);
    ps.busy_poll = std::chrono::milliseconds(5);
    ps.run_tick = std::chrono::milliseconds(20);
    ps.health_pause = std::chrono::milliseconds(100);
    // With a pause of 100 ms, 50 attempts come to about 5 seconds of waiting for an app that stays
    // silent, not counting the requests themselves.
    ps.health_attempts = 50;
    // The registry starts previews with the real uv command and with the files the backend adds.
    // It is kept as a member because previews go on after the step that started them.
    previews_ = std::make_shared<previews::preview_state::PreviewStateRegistry>(
        std::make_shared<pp::PreviewProcesses>(code_children(), ps, pp::uv_launch_command,
                                               previews::injected_preview_files()));
    // Taken only for its parts: with the same model client, phase callback and write settings, the
    // app step's calls and phases arrive where the other steps' do.
    auto code = services();
    auto app = std::make_shared<agent::actions::execute_flarn_app::FlarnAppStepServices>();
    app->previews = previews_;
    app->children = code_children();
    app->python_runs = python_runs_;
    app->llm = code.llm;
    app->set_phase = code.set_phase;
    app->step_writes = code.step_writes;
    // Credentials are read when a step asks for them, so a test may set them after SetUp.
    app->load_credentials = [this](std::string_view) { return credentials_; };
    // Kept beside the finished step because one test calls the step directly with these services,
    // without an agent.
    app_services_ = app;
    app_step_ = agent::actions::execute_flarn_app::make_flarn_app_step(app);
  }
  void TearDown() override {
    // A preview outlives its step and its session, so it is stopped here. The pointer is null if
    // SetUp ended early.
    if (previews_) previews_->stop(std::chrono::seconds(30));
    AgentLoopTest::TearDown();
  }
  std::shared_ptr<previews::preview_state::PreviewStateRegistry> previews_;
  std::shared_ptr<agent::actions::execute_flarn_app::FlarnAppStepServices> app_services_;
};

// The page shows the value of SHOP_KEY, or "none" where the variable is not set, so its layout
// tells whether the credentials reached the process.
const std::string kApp =
    "import os\n"
    "import flarn\n"
    "from flarn import html\n"
    "\n"
    "app = flarn.Flarn(__name__)\n"
    "app.layout = html.Div([html.H1('Sales explorer'), html.P('Secret: ' + "
    "os.environ.get('SHOP_KEY', 'none'))], style={'background': '#845EEE', 'height': '400px'})";

TEST_F(AppStepTest, AnAppBlockRunsAsAPreviewIsPhotographedReviewedStoredAndPromoted) {
  credentials_ = {{"SHOP_KEY", "k-42"}};
  script_reply("agent_engine_loop", agent_reply(app_block("apps/sales_explorer.py", kApp)));
  // The answer to the review of the screenshot. Its description is not expected in the stored
  // step, only the three other values are.
  script("FLARN_APP_REVIEW",
         R"({"description":"A purple page.","has_issues":true,"issue_summary":"Empty below",)"
         R"("fix_suggestion":"Add a chart"})");
  script_reply("agent_engine_loop", agent_reply(kDone));
  start_agent();
  wait_for_end();

  auto res = results();
  ASSERT_EQ(res.size(), 1u) << json(step_contents()).dump();
  const json& step = res[0];
  std::vector<std::string> keys;
  for (const auto& [k, v] : step.items()) keys.push_back(k);
  // nlohmann::json keeps its keys sorted, so this proves which keys exist and not how they were
  // written; the order is checked on the raw text further down.
  EXPECT_EQ(keys, (std::vector<std::string>{"chart_review", "code", "content_type", "elapsed_ms",
                                            "filename", "notes", "output", "port", "screenshot",
                                            "status", "summary", "title", "version"}));
  ASSERT_EQ(step["status"], "success") << step["output"];
  EXPECT_EQ(step["content_type"], "result_flarn_app");
  EXPECT_EQ(step["filename"], "apps/sales_explorer.py");
  EXPECT_EQ(step["title"], "Sales explorer");
  EXPECT_EQ(step["code"], kApp);
  // These keys are present with null values. An app's step has its output and screenshot where a
  // script's step has a summary.
  EXPECT_TRUE(step["summary"].is_null() && step["elapsed_ms"].is_null() &&
              step["version"].is_null());
  EXPECT_EQ(step["notes"], json::array());
  ASSERT_TRUE(step["port"].is_number()) << step.dump();
  const auto port = step["port"].get<uint16_t>();
  const std::string output = step["output"];
  // The output begins with the port and a blank line, after which the preview's log is expected.
  EXPECT_TRUE(output.starts_with("Flarn app running on port " + std::to_string(port) + "\n\n"))
      << output;
  EXPECT_NE(output.find("Preview started for project " + project_), std::string::npos) << output;
  EXPECT_EQ(step["chart_review"], json({{"has_issues", true},
                                        {"issue_summary", "Empty below"},
                                        {"fix_suggestion", "Add a chart"}}));

  // The preview keeps running after the step, with the project's credentials.
  auto page = test::request(port, "GET", "/_flarn-layout");
  EXPECT_EQ(page.status, 200);
  // "Secret: none" here would mean that the app started without the credentials.
  EXPECT_NE(page.body.find("Secret: k-42"), std::string::npos) << page.body;

  // The screenshot: a real PNG, the one the reviewer was sent.
  const std::string url = step["screenshot"];
  const std::string prefix = "data:image/png;base64,";
  ASSERT_TRUE(url.starts_with(prefix));
  const std::string b64 = url.substr(prefix.size());
  // A strict decode fails on stray characters, so a damaged data URL does not get as far as the
  // signature check.
  auto png = base64_decode_strict(b64);
  ASSERT_OK(png);
  // The eight bytes that open every PNG file.
  EXPECT_TRUE(png->starts_with("\x89PNG\r\n\x1a\n"));
  EXPECT_GT(png->size(), 1000u);
  auto reviews = gateway_bodies("FLARN_APP_REVIEW");
  ASSERT_EQ(reviews.size(), 1u);
  // The reviewer's request holds the very same base64 text as the step, so the picture was not
  // taken a second time for the review.
  EXPECT_NE(reviews[0].dump().find(b64), std::string::npos);
  EXPECT_NE(reviews[0].dump().find("Flarn app running on port"), std::string::npos);

  // The stored text lists its keys in order; the thumbnail and the promoted output share the
  // picture.
  auto raw = text(
      "SELECT content_json FROM research_steps WHERE session_id = ? AND step_type = "
      "'result'",
      {session_});
  ASSERT_TRUE(raw);
  // Compared by position in the stored text, because parsing it would sort the keys and hide their
  // order.
  EXPECT_LT(raw->find("\"chart_review\""), raw->find("\"code\""));
  EXPECT_LT(raw->find("\"title\""), raw->find("\"version\""));
  auto thumbs =
      json::parse(*text("SELECT thumbnails_json FROM research_sessions WHERE id = ?", {session_}));
  ASSERT_EQ(thumbs.size(), 1u) << thumbs.dump();
  EXPECT_EQ(thumbs[0]["type"], "screenshot");
  // The session's thumbnail must contain the step's picture, not one of its own.
  EXPECT_NE(thumbs[0].dump().find(b64), std::string::npos);
  auto snapshot = text(
      "SELECT o.output_snapshot FROM project_artifact_outputs o JOIN project_artifact_versions v "
      "ON v.id = o.artifact_version_id JOIN project_artifacts a ON a.id = v.artifact_id WHERE "
      "a.path = 'apps/sales_explorer.py'");
  ASSERT_TRUE(snapshot);
  // For an app the promoted output is an image whose value is the full data URL, prefix included.
  EXPECT_EQ(json::parse(*snapshot), json({{"filename", "apps/sales_explorer.py"},
                                          {"status", "success"},
                                          {"type", "image"},
                                          {"value", url}}));
  // The folder in the block's file name is kept below the artifacts folder.
  EXPECT_TRUE(std::filesystem::exists(project_dir_ / "artifacts" / "apps" / "sales_explorer.py"));
  // The phases of the step, in order, ending cleared.
  {
    // Phases are recorded under this lock while the session runs, so they are read under it too.
    std::lock_guard lock(phases_mu_);
    std::vector<std::string> seen;
    for (const auto& [s, p] : phases_) {
      // Skips everything before the first "running_code" and then joins repeats: running_code,
      // running_code, interpreting_results, <cleared> becomes three entries.
      if (seen.empty() ? p == "running_code" : p != seen.back()) seen.push_back(p);
    }
    ASSERT_GE(seen.size(), 3u);
    // Only the first three are compared, since the closing turn may add phases after them.
    EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 3),
              (std::vector<std::string>{"running_code", "interpreting_results", "<cleared>"}));
  }
  // The next turn was told that the app runs.
  auto bodies = gateway_bodies("agent_engine_loop");
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_NE(user_texts(bodies[1]).find("Flarn app running on port"), std::string::npos);
}

TEST_F(AppStepTest, AnAppThatRaisesIsStoredAsAnErrorWithItsLogAndStillPromoted) {
  // The error is raised while the file is loaded, so no server ever listens on the port.
  const std::string code = "import flarn\nraise RuntimeError('no data for the board')\n";
  script_reply("agent_engine_loop", agent_reply(app_block("broken_board.py", code)));
  script_reply("agent_engine_loop", agent_reply(kDone));
  start_agent();
  wait_for_end();

  auto res = results();
  ASSERT_EQ(res.size(), 1u) << json(step_contents()).dump();
  const json& step = res[0];
  EXPECT_EQ(step["status"], "error");
  EXPECT_TRUE(step["port"].is_null());
  EXPECT_TRUE(step["screenshot"].is_null());
  EXPECT_TRUE(step["chart_review"].is_null());
  const std::string output = step["output"];
  // The process ended at once: said so with its log, without waiting out the health checks.
  EXPECT_TRUE(output.starts_with("Flarn app process started but failed health checks on port "))
      << output;
  // A blank line and then a bracket: the log follows the message in the same output.
  EXPECT_NE(output.find("\n\n["), std::string::npos) << output;
  EXPECT_NE(output.find("RuntimeError: no data for the board"), std::string::npos) << output;
  // Without a screenshot there is nothing to review, so the model must not be asked.
  EXPECT_TRUE(gateway_bodies("FLARN_APP_REVIEW").empty());
  // No picture was taken, so the column stays NULL and does not become an empty list.
  EXPECT_EQ(text("SELECT thumbnails_json FROM research_sessions WHERE id = ?", {session_}),
            std::nullopt);
  // The failed run is kept with its version too, marked as an error.
  EXPECT_EQ(text("SELECT o.status FROM project_artifact_outputs o JOIN project_artifact_versions "
                 "v ON v.id = o.artifact_version_id JOIN project_artifacts a ON a.id = "
                 "v.artifact_id WHERE a.path = 'broken_board.py'"),
            "error");
}

// A second run of a running app restarts it: the step answers with the new process's port.
TEST_F(AppStepTest, ARunOfARunningAppWaitsForTheRestartedProcess) {
  const std::string file = "board.py";
  // Calls the step directly, so the version number and the moment of the second run are in the
  // test's hands. It returns the app's port.
  auto run_code = [&](const std::string& word, int32_t version) {
    const std::string code =
        "import flarn\nfrom flarn import html\napp = flarn.Flarn(__name__)\n"
        "app.layout = html.Div([html.P('" +
        word + "')])\n";
    std::filesystem::create_directories(project_dir_ / "artifacts");
    // The file is written and closed before the step starts, since the preview runs the artifact
    // from disk; run.code holds the same text for the step.
    std::ofstream(project_dir_ / "artifacts" / file) << code;
    agent::code_steps::code_execution::FlarnAppRun run;
    run.version_number = version;
    run.session_id = session_;
    run.project_id = project_;
    run.title = "Board";
    run.code = code;
    run.artifact_path = file;
    run.app_data_path = code_app_data().string();
    return agent::actions::execute_flarn_app::run_flarn_app_step(*app_services_, *pool_, run);
  };
  auto first = run_code("first", 1);
  ASSERT_OK(first);
  // Zero stands for an app that did not come up, so the stored output is printed to say why.
  ASSERT_NE(*first, 0) << last_step()["output"];
  // The first app is still running at this point, which makes this a restart and not a first
  // start.
  auto second = run_code("second", 2);
  ASSERT_OK(second);
  ASSERT_NE(*second, 0) << last_step()["output"];
  // When the step ends, the restart is done and the port it gave serves the new code.
  EXPECT_EQ(previews_->get_preview_state(project_),
            previews::preview_state::PreviewStatus::running(*second));
  auto layout = test::request(*second, "GET", "/_flarn-layout");
  EXPECT_EQ(layout.status, 200);
  // The word "second" is only in the new code, so an answer from the old process would fail here.
  EXPECT_NE(layout.body.find("second"), std::string::npos) << layout.body;
  auto steps = results();
  // Each run stores a step of its own; the restart does not overwrite the first.
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[1]["version"], 2);
  EXPECT_EQ(steps[1]["status"], "success");
}

}  // namespace
}  // namespace kestrin::test
