// What the agent tests share: a migrated global database in a temp folder, a fake gateway whose
// replies a test scripts (or answers per request), a client pointed at it, the agent's services
// with a recording thinking broadcast, and helpers to seed sessions and read back what a run
// stored.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "agent/run/services/services.hpp"
#include "agent/run/session_agent/session_agent.hpp"
#include "db/pool.hpp"
#include "db/research_steps.hpp"
#include "fakes/fake_gateway.hpp"
#include "support/temp_dir.hpp"

namespace kestrin::agent::test {

using fakes::GatewayReply;
namespace sse = fakes::sse;

struct Broadcast {
  std::string session_id;
  std::string text;
  bool done = false;
};

// A streamed reply of these text pieces that ends with `finish` ("stop", "length").
GatewayReply reply(std::vector<std::string> texts, std::string_view finish = "stop");
GatewayReply reply(std::string text);

class AgentTest : public ::testing::Test {
 public:
  AgentTest();
  ~AgentTest() override;

  db::DbPool& pool() { return *pool_; }
  std::string app_data() const { return (dir_.path() / "app").string(); }

  // A session row in status "running" with its first human step; with a project row unless
  // `project` is false.
  std::string create_session(std::string prompt = "Analyse the sales", bool project = true);
  void exec(const std::string& sql, std::vector<db::Value> params = {});
  void add_step(const std::string& session_id, std::string_view step_type,
                const nlohmann::json& content);
  static nlohmann::json human(std::string_view text, bool hidden = false);
  static nlohmann::json assistant(std::string_view text, bool premature_done = false);

  // Starts the agent task and waits until it has ended.
  void run_session(const std::string& id);
  std::vector<db::ResearchStepRow> steps(const std::string& id);
  // (step type, parsed content) of every step.
  std::vector<std::pair<std::string, nlohmann::json>> contents(const std::string& id);
  std::vector<std::string> step_types(const std::string& id);
  std::string status(const std::string& id);
  std::optional<std::string> project_of(const std::string& id);

  // The agent requests the gateway received, as parsed bodies, optionally of one prompt source.
  std::vector<nlohmann::json> request_bodies(std::string_view prompt_source = {});
  std::vector<Broadcast> broadcasts();

  kestrin::test::TempDir dir_{"agent"};
  std::optional<db::DbPool> pool_;
  // Answers each request when set; otherwise the script of gateway_ answers.
  std::function<std::optional<fakes::FakeReply>(const fakes::RecordedRequest&)> respond_;
  std::mutex respond_mu_;
  fakes::FakeHttpServer gateway_;
  std::shared_ptr<run::services::AgentServices> services_;
  std::shared_ptr<run::task_registry::SessionTaskRegistry> registry_;
  std::shared_ptr<run::session_agent::SessionAgent> agent_;

 private:
  std::mutex broadcasts_mu_;
  std::vector<Broadcast> broadcasts_;
};

// The texts of the messages of a request body, in order, with their roles ("user: ...").
std::vector<std::string> message_texts(const nlohmann::json& body);

}  // namespace kestrin::agent::test
