// A backend on an ephemeral port whose research project "p1" has a real environment with the
// studio's app framework installed, and helpers for its preview. The framework's environment is
// made once per test process (the package index and uv's warm cache) and borrowed by each test's
// project.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "api/start.hpp"
#include "db/research_projects.hpp"
#include "previews/preview_process/preview_process.hpp"
#include "support/db.hpp"
#include "support/http_client.hpp"
#include "support/port_range.hpp"
#include "support/process_group.hpp"
#include "support/python_env.hpp"

namespace kestrin::test {

inline constexpr std::string_view kServingApp = R"py(import flarn
from flarn import html

app = flarn.Flarn(__name__)
app.layout = html.Div("hello from the preview")
)py";

class PreviewRoutesTest : public PythonEnvTest {
 protected:
  static fs::path& framework_env() {
    static fs::path env;
    return env;
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    if (!framework_env().empty()) fs::remove_all(framework_env().parent_path(), ec);
  }

  void SetUp() override {
    prepare(Uv::Real);
    if (framework_env().empty()) {
      char tmpl[] = "/tmp/kestrin-flarn-env-XXXXXX";
      ASSERT_NE(::mkdtemp(tmpl), nullptr);
      const fs::path env = fs::path(tmpl) / "flarn";
      ASSERT_NO_FATAL_FAILURE(make_framework_env(env));
      framework_env() = env;
    }
    config_.app_data_path = app_;
    config_.http_port = 0;
    config_.keyring_path = root_ / "keyring.json";
    config_.sidecar_path = sidecar_;
    config_.resources_path = test_resources();
    config_.agent_python = false;
    // A port range of this process's own, so that test processes side by side do not race.
    config_.previews.first_port = test::own_port_range(25000);
    config_.previews.last_port = static_cast<uint16_t>(config_.previews.first_port + 19);
    config_.previews.stop_grace = std::chrono::milliseconds(1000);
    config_.previews.run_tick = std::chrono::milliseconds(50);
    config_.previews.health_pause = std::chrono::milliseconds(100);
    config_.previews.health_attempts = 150;
  }

  // Makes the environment that holds the app framework, once per process.
  virtual void make_framework_env(const fs::path& env) {
    ASSERT_NO_FATAL_FAILURE(make_empty_env(env, "flarn-env"));
    ASSERT_NO_FATAL_FAILURE(pip_install(
        env,
        {"--find-links", (test_resources() / "resources").string(), "flarn", "flarn-embedded"}));
  }

  void TearDown() override {
    backend_.reset();
    PythonEnvTest::TearDown();
  }

  // Starts the backend with the configuration as the test left it, and adds the project's row.
  void start() {
    // Its uv cache is the machine's shared one, which other runs install from meanwhile.
    config_.prune_uv_cache = false;
    auto started = api::start_kestrin(config_);
    ASSERT_TRUE(started.has_value());
    backend_ = std::move(*started);
    // After the start, which sets up the metadata file afresh.
    metadata::add_environment_to_metadata("flarn-env",
                                          {.path = framework_env().string(),
                                           .env_type = metadata::EnvType::ResearchProject,
                                           .services = std::nullopt,
                                           .borrow_venv_from = std::nullopt});
    metadata::add_environment_to_metadata("p1", {.path = project_dir().string(),
                                                 .env_type = metadata::EnvType::ResearchProject,
                                                 .services = std::nullopt,
                                                 .borrow_venv_from = std::string("flarn-env")});
    auto db = open_db(app_ / "databases" / "vexora_studio.db");
    db::NewResearchProject p{"p1",
                             "Project",
                             std::nullopt,
                             db::parse_timestamp("2024-01-01 00:00:00").value(),
                             db::parse_timestamp("2024-01-01 00:00:00").value(),
                             std::nullopt};
    ASSERT_TRUE(db::execute_research_project_insert(db, p).has_value());
  }

  fs::path project_dir() const { return app_ / "projects" / "p1"; }
  uint16_t port() const { return backend_->http_port(); }

  HttpReply send(std::string_view method, std::string_view target, std::string_view body = {}) {
    HeaderList headers;
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return request(port(), method, target, headers, body);
  }
  HttpReply restart(std::string_view body = R"({"filename":"app.py"})") {
    return send("POST", "/api/research-projects/p1/flarn-app/restart", body);
  }

  // The process group of the project's preview as the metadata records it; 0 when none.
  uint32_t preview_group() {
    auto services = previews::preview_process::find_environment_services("p1");
    if (!services) return 0;
    for (const auto& s : *services) {
      if (s.service_type == metadata::ServiceType::Preview && s.pid) return *s.pid;
    }
    return 0;
  }

  api::KestrinConfig config_;
  std::unique_ptr<api::Backend> backend_;
};

}  // namespace kestrin::test
