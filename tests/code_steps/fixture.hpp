// What the code step tests share. Once per process: an application data folder with the real
// uv and an environment holding the studio packages and real pandas from the package index,
// registered as the shared session environment. Per test: a migrated global database with a project
// and a session (the project registered as a session environment, so its code runs in the shared
// one), a fake gateway answering reviews and notes by prompt source, and the code execution
// services.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "agent/code_steps/code_execution/code_execution.hpp"
#include "artifacts/artifact_run/artifact_run.hpp"
#include "common/counting_gate.hpp"
#include "common/task.hpp"
#include "db/pool.hpp"
#include "fakes/fake_gateway.hpp"
#include "llm/client.hpp"
#include "platform/process.hpp"
#include "support/temp_dir.hpp"

namespace kestrin::test {

namespace fs = std::filesystem;

// The process's application data folder and child registry.
fs::path code_app_data();
std::shared_ptr<platform::ChildRegistry> code_children();

class CodeStepsTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The executor with these settings (credentials from `credentials_`).
  std::shared_ptr<const artifacts::artifact_run::ArtifactRunner> make_executor(
      artifacts::artifact_run::ExecutionSettings settings);
  agent::code_steps::code_execution::CodeExecutionServices services();

  artifacts::artifact_run::ArtifactRunRequest request(const std::string& relative_path,
                                                      const std::string& code) const;

  // Scripts the next reply for a prompt source ("CHART_REVIEW", "agent_notes").
  void script(const std::string& source, const std::string& text);
  void script_reply(const std::string& source, fakes::FakeReply reply);
  // The recorded gateway request bodies of a prompt source.
  std::vector<nlohmann::json> gateway_bodies(const std::string& source) const;

  void exec(const std::string& sql, const std::vector<db::Value>& binds = {});
  std::optional<std::string> text(const std::string& sql, const std::vector<db::Value>& binds = {});
  // The session's steps' contents, parsed, in order.
  std::vector<nlohmann::json> step_contents();
  nlohmann::json last_step() {
    auto steps = step_contents();
    return steps.empty() ? nlohmann::json() : steps.back();
  }

  TempDir dir_{"codesteps"};
  std::optional<db::DbPool> pool_;
  std::string project_;
  std::string session_ = "s-1";
  fs::path project_dir_;
  std::map<std::string, std::string> credentials_;
  std::shared_ptr<TaskGroup> background_ = std::make_shared<TaskGroup>("notes");
  std::shared_ptr<CountingGate> python_runs_ =
      std::make_shared<CountingGate>(uv_commands::kPythonRunLimit);
  std::vector<std::pair<std::string, std::string>> phases_;  // guarded by phases_mu_
  std::mutex phases_mu_;
  artifacts::artifact_run::ExecutionSettings settings_;

  mutable std::mutex gateway_mu_;
  std::map<std::string, std::deque<fakes::FakeReply>> scripted_;  // guarded by gateway_mu_
  std::unique_ptr<fakes::FakeHttpServer> gateway_;
  std::shared_ptr<llm::AccessTokenCache> tokens_;
  std::shared_ptr<const llm::LlmClient> llm_;
};

}  // namespace kestrin::test
