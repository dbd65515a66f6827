// Sessions through the agent loop with the code executors connected: the fake gateway's replies
// hold action blocks, the code runs for real in the shared environment, and the next turn's
// request shows what the model was told.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "agent/code_steps/code_execution/code_execution.hpp"
#include "agent/code_steps/executors/connect.hpp"
#include "agent/run/services/services.hpp"
#include "agent/run/session_agent/session_agent.hpp"
#include "agent/run/task_registry/task_registry.hpp"
#include "db/research_steps.hpp"
#include "fixture.hpp"
#include "json/json.hpp"
#include "support/assert_ok.hpp"

namespace kestrin::test {
namespace {

using nlohmann::json;

fakes::FakeReply agent_reply(const std::string& text) {
  return fakes::GatewayReply::stream(
      {fakes::sse::text(text), fakes::sse::finish("stop"), std::string(fakes::sse::kDone)});
}

const std::string kDone =
    "<done>\n<follow_up_prompt>Next?</follow_up_prompt>\n<follow_up_questions>\n- One\n- Two\n- "
    "Three\n</follow_up_questions>\n</done>";

std::string python_block(const std::string& filename, const std::string& code) {
  return "<execute_python><title>Step</title><filename>" + filename + "</filename><code>\n" + code +
         "\n</code></execute_python>";
}

// The user texts of an agent request, joined.
std::string user_texts(const json& body) {
  std::string out;
  for (const auto& m : body["messages"]) {
    if (m.value("role", "") != "user") continue;
    if (m["content"].is_string()) {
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
    if (HasFatalFailure()) return;
    json human = {{"content_type", "human"}, {"text", "Sum the sales in data/sales.csv"},
                  {"hidden", false},         {"uploaded_files", json::array()},
                  {"source", "typed"},       {"skill_expansions", json::array()}};
    auto conn = pool_->get();
    ASSERT_OK(conn);
    ASSERT_OK(db::append_research_step(conn->get(), session_, "human",
                                       kestrin::json::dump_sorted(human)));
  }
  void TearDown() override {
    if (registry_) registry_->stop_all(std::chrono::seconds(60));
    CodeStepsTest::TearDown();
  }

  // Starts the session's agent with the code executors connected.
  void start_agent() {
    code_ = std::make_shared<const agent::code_steps::code_execution::CodeExecutionServices>(
        services());
    auto s = std::make_shared<agent::run::services::AgentServices>();
    s->app_data_path = code_app_data().string();
    s->llm = llm_;
    s->settings.step_writes.retry_wait = std::chrono::milliseconds(1);
    s->broadcast = [](std::string_view, std::string_view, bool) {};
    agent::code_steps::executors::connect_code_executors(s->executors, code_);
    registry_ = std::make_shared<agent::run::task_registry::SessionTaskRegistry>();
    agent_ = std::make_shared<agent::run::session_agent::SessionAgent>(s, registry_);
    agent_->start_session_task(session_, *pool_);
  }
  void wait_for_end() {
    for (int i = 0; i < 60'000 && registry_->lookup(session_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_FALSE(registry_->lookup(session_)) << "the session's task never ended";
  }
  std::vector<json> results() {
    std::vector<json> out;
    for (auto& c : step_contents()) {
      if (c.value("content_type", "").starts_with("result_")) out.push_back(c);
    }
    return out;
  }

  std::shared_ptr<const agent::code_steps::code_execution::CodeExecutionServices> code_;
  std::shared_ptr<agent::run::task_registry::SessionTaskRegistry> registry_;
  std::shared_ptr<agent::run::session_agent::SessionAgent> agent_;
};

TEST_F(AgentLoopTest, APandasTableOnAProjectCsvIsStoredSummarisedPromotedAndNoted) {
  std::filesystem::create_directories(project_dir_ / "data");
  std::ofstream(project_dir_ / "data" / "sales.csv") << "city,sales\nOslo,1\nRome,2\nOslo,4\n";
  const std::string code =
      "import pandas as pd\n"
      "def display():\n"
      "    df = pd.read_csv('data/sales.csv')\n"
      "    return df.groupby('city', as_index=False).agg(total=('sales', 'sum'), "
      "mean=('sales', 'mean'))";
  script_reply("agent_engine_loop", agent_reply(python_block("sum_sales.py", code)));
  script_reply("agent_engine_loop", agent_reply(kDone));
  start_agent();
  wait_for_end();

  auto res = results();
  ASSERT_EQ(res.size(), 1u) << json(step_contents()).dump();
  EXPECT_EQ(res[0]["content_type"], "result_execute_python");
  EXPECT_EQ(res[0]["status"], "success") << res[0].dump();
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
  EXPECT_EQ(text("SELECT o.summary FROM project_artifact_outputs o JOIN project_artifact_versions "
                 "v ON v.id = o.artifact_version_id JOIN project_artifacts a ON a.id = "
                 "v.artifact_id WHERE a.path = 'sum_sales.py'"),
            summary);
  // The next turn was told the summary.
  auto bodies = gateway_bodies("agent_engine_loop");
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_NE(user_texts(bodies[1]).find("  total: 2 unique, min=2, max=5"), std::string::npos);
  // The notes land in the step once the background task is done.
  ASSERT_TRUE(background_->wait_for(std::chrono::seconds(60)));
  res = results();
  ASSERT_TRUE(res[0].contains("notes")) << res[0].dump();
  EXPECT_EQ(res[0]["notes"][0]["text"], "Total is **3**.");
}

TEST_F(AgentLoopTest, OrdinaryFileNamesRunAsTheirArtifactPaths) {
  const std::pair<std::string, std::string> names[] = {
      {"aux.py", "aux_.py"},
      {"What drives churn?.py", "what_drives_churn.py"},
      {"./analysis.py", "analysis.py"},
      {"../../outside/escape.py", "escape.py"},
  };
  std::string reply;
  for (size_t i = 0; i < std::size(names); ++i) {
    reply += python_block(names[i].first, "def display():\n    return " + std::to_string(i));
  }
  script_reply("agent_engine_loop", agent_reply(reply));
  script_reply("agent_engine_loop", agent_reply(kDone));
  start_agent();
  wait_for_end();

  auto res = results();
  ASSERT_EQ(res.size(), std::size(names)) << json(step_contents()).dump();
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
  const std::string output = res[0].value("output", "");
  EXPECT_NE(output.find("Traceback"), std::string::npos) << output;
  EXPECT_NE(output.find("ValueError: bad column"), std::string::npos) << output;
  auto bodies = gateway_bodies("agent_engine_loop");
  ASSERT_EQ(bodies.size(), 2u);
  const std::string told = user_texts(bodies[1]);
  EXPECT_NE(told.find("status=\"error\""), std::string::npos) << told;
  EXPECT_NE(told.find("ValueError: bad column"), std::string::npos) << told;
  // A failed run is not noted.
  ASSERT_TRUE(background_->wait_for(std::chrono::seconds(30)));
  EXPECT_TRUE(gateway_bodies("agent_notes").empty());
}

TEST_F(AgentLoopTest, AnEditBeforeAReadIsRefused) {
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
  EXPECT_EQ(text("SELECT COUNT(*) FROM project_artifact_versions WHERE artifact_id = 'a-1'"), "1");
}

TEST_F(AgentLoopTest, AStopDuringARunEndsItAndSaysSo) {
  const fs::path started = dir_ / "started";
  script_reply(
      "agent_engine_loop",
      agent_reply(python_block("waits.py", "import time\nopen(" + json(started.string()).dump() +
                                               ", 'w').write('x')\ntime.sleep(300)")));
  start_agent();
  for (int i = 0; i < 6000 && !fs::exists(started); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(fs::exists(started));
  agent_->stop_session_task(session_, 60);
  wait_for_end();
  auto res = results();
  ASSERT_EQ(res.size(), 1u) << json(step_contents()).dump();
  EXPECT_EQ(res[0]["output"],
            "Execution stopped: the session was stopped before the run finished.");
}

}  // namespace
}  // namespace kestrin::test
