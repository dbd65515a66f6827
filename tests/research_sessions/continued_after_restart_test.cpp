// A session continued after the backend restarted, through the real server, the real uv and the
// shipped runtime: one that asked a question and ran no code before the restart, and one that an
// earlier version left without its project's environment entry, both run code in their next turn.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "metadata/store.hpp"
#include "sessions_fixture.hpp"
#include "support/bare_shared_environment.hpp"
#include "support/python_env.hpp"
#include "utils/global_state.hpp"

namespace kestrin::handlers::research_sessions {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kDateQuestion =
    "<ask_user>\n<context>Two dates.</context>\n<question id=\"d\" type=\"radio\">\n"
    "<text>Which?</text>\n<option value=\"a\">A</option>\n</question>\n</ask_user>";
constexpr std::string_view kAnswerCode =
    "<execute_python><title>Answer</title><filename>answer.py</filename><code>\n"
    "def display():\n    return 6 * 7\n</code></execute_python>";
constexpr std::string_view kFinished =
    "<done>\n<follow_up_prompt>Next?</follow_up_prompt>\n<follow_up_questions>\n- One\n- Two\n- "
    "Three\n</follow_up_questions>\n</done>";

class ContinuedAfterRestartTest : public SessionsTest {
 protected:
  void SetUp() override {
    agent_python_ = true;
    const fs::path sidecar = dir_.path() / "sidecar";
    fs::create_directories(sidecar);
    fs::create_symlink(KESTRIN_UV_PROGRAM, sidecar / "uv");
    config_.sidecar_path = sidecar;
    config_.resources_path = kestrin::test::test_resources();
    utils::set_global_python_binary_path(kestrin::test::runtime_interpreter().string());
    // The shared session environment: the shipped runtime without packages, which the code here
    // needs none of.
    ASSERT_TRUE(kestrin::test::make_bare_shared_environment(dir_.path() / "app data", shared_));
    SessionsTest::SetUp();
    if (HasFatalFailure()) return;
    metadata::EnvDetails shared;
    shared.path = shared_.string();
    shared.env_type = metadata::EnvType::ResearchSession;
    metadata::add_environment_to_metadata("agentic-session-shared", shared);
  }
  void TearDown() override {
    SessionsTest::TearDown();
    utils::set_global_python_binary_path("");
  }

  // Stops the backend and starts it again on the same folder, as a user's quit and next start do.
  void restart() {
    backend_.reset();
    start();
    backend_->runtime().access_tokens->set_source(
        []() -> std::expected<llm::TokenResponse, llm::AuthError> {
          return llm::TokenResponse{"success", std::nullopt, Secret(std::string("tok"))};
        });
  }

  json steps(const std::string& id) {
    auto reply = send("GET", "/api/research-sessions/" + id + "/steps");
    EXPECT_EQ(reply.status, 200) << reply.body;
    return json::parse(reply.body);
  }
  // The content of the session's last step of `type`; null when it has none.
  json last_of(const std::string& id, std::string_view content_type) {
    json found;
    for (const auto& s : steps(id)) {
      if (s["content"].value("content_type", "") == content_type) found = s["content"];
    }
    return found;
  }

  fs::path shared_;
};

TEST_F(ContinuedAfterRestartTest, ASessionThatRanNoCodeRunsCodeInItsNextTurn) {
  struct Case {
    const char* name;
    // The session before the restart: its id.
    std::function<std::string()> arrange;
    // Its next turn after the restart: the route's answer.
    std::function<kestrin::test::HttpReply(const std::string&)> resume;
  };
  const Case cases[] = {
      {"asked a question and was answered after the restart",
       [&] {
         script(gateway_text(kDateQuestion));
         auto reply =
             post_form("/api/research-sessions",
                       multipart_body({{"prompt", std::nullopt, "Which date matters here?"}}));
         EXPECT_EQ(reply.status, 201) << reply.body;
         const std::string id = json::parse(reply.body)["id"];
         EXPECT_TRUE(agents_idle());
         EXPECT_EQ(session_row(id)->status, "waiting_for_answer");
         return id;
       },
       [&](const std::string& id) {
         return send("POST", "/api/research-sessions/" + id + "/response",
                     json{{"responses", {{"d", "a"}}}}.dump());
       }},
      {"answered in words and continued with a message after the restart",
       [&] {
         auto reply = post_form("/api/research-sessions",
                                multipart_body({{"prompt", std::nullopt, "What can you do?"}}));
         EXPECT_EQ(reply.status, 201) << reply.body;
         const std::string id = json::parse(reply.body)["id"];
         EXPECT_TRUE(agents_idle());
         return id;
       },
       [&](const std::string& id) {
         return post_form("/api/research-sessions/" + id + "/message",
                          multipart_body({{"message", std::nullopt, "Compute the answer"}}));
       }},
      {"left by an earlier version, whose start dropped its project's entry",
       [&] {
         add_project("p-earlier");
         add_session("s-earlier", "p-earlier");
         return std::string("s-earlier");
       },
       [&](const std::string& id) {
         return post_form("/api/research-sessions/" + id + "/message",
                          multipart_body({{"message", std::nullopt, "Compute the answer"}}));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = c.arrange();
    restart();
    script(gateway_text(kAnswerCode));
    script(gateway_text(kFinished));
    auto resumed = c.resume(id);
    ASSERT_EQ(resumed.status, 200) << resumed.body;
    ASSERT_TRUE(agents_idle());
    const json result = last_of(id, "result_execute_python");
    ASSERT_TRUE(result.is_object()) << steps(id).dump();
    EXPECT_EQ(result["status"], "success") << result.dump();
    EXPECT_EQ(session_row(id)->status, "done");
    // The project keeps its entry and its folder across the next start too.
    const std::string project = session_row(id)->project_id.value();
    restart();
    EXPECT_TRUE(metadata::read_env_metadata().environments.contains(project));
    EXPECT_TRUE(fs::is_directory(app_data() / "projects" / project));
  }
}

}  // namespace
}  // namespace kestrin::handlers::research_sessions
