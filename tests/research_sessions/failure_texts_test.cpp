// The failures a user meets first, as the user reads them through the routes: the step a
// session ends with when its Python environment cannot be made, the answer of an app preview
// whose process cannot start or ends at once. Each is one plain sentence chain with its cause,
// never a dump of a status object, and none waits out a time limit.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "metadata/store.hpp"
#include "sessions_fixture.hpp"
#include "support/python_env.hpp"

namespace kestrin::handlers::research_sessions {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class FailureTextsTest : public SessionsTest {
 protected:
  FailureTextsTest() { agent_python_ = true; }
  void SetUp() override {
    sidecar_ = dir_.path() / "sidecar";
    fs::create_directories(sidecar_);
    restore_uv();
    config_.sidecar_path = sidecar_;
    config_.resources_path = kestrin::test::test_resources();
    // No preview here ever binds its port: the default range does.
    config_.previews.run_tick = std::chrono::milliseconds(20);
    config_.previews.health_pause = std::chrono::milliseconds(50);
    SessionsTest::SetUp();
    // A research project whose preview runs in a Python environment of its own.
    add_project("p1");
    const fs::path project = app_data() / "projects" / "p1";
    kestrin::test::write_text(project / "artifacts" / "app.py", "app = None\n");
    fs::create_directories(app_data() / "venvs" / "p1-venv");
    metadata::add_environment_to_metadata("p1-venv",
                                          {.path = (app_data() / "venvs" / "p1-venv").string(),
                                           .env_type = metadata::EnvType::ResearchProject,
                                           .services = std::nullopt,
                                           .borrow_venv_from = std::nullopt});
    metadata::add_environment_to_metadata("p1", {.path = project.string(),
                                                 .env_type = metadata::EnvType::ResearchProject,
                                                 .services = std::nullopt,
                                                 .borrow_venv_from = std::string("p1-venv")});
  }

  void restore_uv() {
    fs::remove(sidecar_ / "calls.jsonl");
    fs::copy_file(kestrin::test::test_resources() / "fake-uv" / "uv", sidecar_ / "uv",
                  fs::copy_options::overwrite_existing);
  }
  void plan_uv(const json& answers) {
    fs::remove(sidecar_ / "calls.jsonl");
    kestrin::test::write_text(sidecar_ / "plan.json", answers.dump());
  }

  // The message of the step the new session ends with.
  std::string session_failure() {
    auto reply = post_form("/api/research-sessions",
                           multipart_body({{"prompt", std::nullopt, "Chart sales by region"}}));
    EXPECT_EQ(reply.status, 201) << reply.body;
    const std::string id = json::parse(reply.body)["id"];
    EXPECT_TRUE(agents_idle());
    auto steps = json::parse(send("GET", "/api/research-sessions/" + id + "/steps").body);
    EXPECT_EQ(session_row(id)->status, "error");
    const json last = steps.back()["content"];
    EXPECT_EQ(last["event"], "error");
    return last["message"].is_string() ? last["message"].get<std::string>() : last.dump();
  }

  // The preview route's error.
  std::string preview_failure() {
    auto reply =
        send("POST", "/api/research-projects/p1/flarn-app/restart", R"({"filename":"app.py"})");
    EXPECT_EQ(reply.status, 200) << reply.body;
    const json answer = json::parse(reply.body);
    EXPECT_EQ(answer["port"], nullptr);
    preview_log_ =
        answer["preview_log"].is_string() ? answer["preview_log"].get<std::string>() : "";
    return answer["error"].is_string() ? answer["error"].get<std::string>() : reply.body;
  }
  // The preview log that came with the last preview route's answer.
  std::string preview_log_;

  fs::path sidecar_;
};

TEST_F(FailureTextsTest, EachFailureSaysWhatFailedAndWhy) {
  const std::string uv = (sidecar_ / "uv").string();
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::function<std::string()> act;
    std::string text;
  };
  const Case cases[] = {
      {"the shared environment cannot be made",
       [&] {
         // The sync's failure, under the strategy the venv saved and under the next one.
         const json unreadable = {
             {"exit", 2},
             {"stderr",
              "error: Failed to read `--find-links` directory: /data/build/resources/resources\n"
              "  Caused by: No such file or directory (os error 2)\n"}};
         plan_uv(json::array({json::object(), unreadable, unreadable}));
       },
       [&] { return session_failure(); },
       "Failed to start session: Failed to create the shared session environment: uv could not "
       "read the find-links folder /data/build/resources/resources: No such file or directory (os "
       "error 2)"},
      {"uv is missing", [&] { fs::remove(sidecar_ / "uv"); }, [&] { return session_failure(); },
       "Failed to start session: Failed to create the shared session environment: Failed to spawn "
       "uv sync command for environment 'agentic-session-shared': Failed to start " +
           uv + ": No such file or directory"},
      {"the preview's uv is missing", [] {}, [&] { return preview_failure(); },
       "Failed to start preview: Failed to spawn preview process: Failed to start " + uv +
           ": No such file or directory"},
      {"the preview process ends at once",
       [&] {
         restore_uv();
         plan_uv(json::array({{{"exit", 2},
                               {"stderr",
                                "error: Failed to spawn: `app.py`\n  Caused by: No such file or "
                                "directory (os error 2)\n"}}}));
       },
       [&] {
         // Beside the text, the log says why.
         std::string error = preview_failure();
         EXPECT_NE(preview_log_.find("] error: Failed to spawn: `app.py`\n"), std::string::npos)
             << preview_log_;
         const std::string on = " on port ";
         const size_t from = preview_log_.find(on) + on.size();
         const std::string port = preview_log_.substr(from, preview_log_.find('\n') - from);
         const std::string named = "port " + port;
         if (auto at = error.rfind(named); at != std::string::npos)
           error.replace(at + 5, port.size(), "{port}");
         return error;
       },
       "Flarn app process started but failed health checks on port {port}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    EXPECT_EQ(c.act(), c.text);
  }
}

}  // namespace
}  // namespace kestrin::handlers::research_sessions
