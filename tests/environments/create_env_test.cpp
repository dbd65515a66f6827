#include "environments/create_env.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "common/logging.hpp"
#include "environments/shared_session_venv.hpp"
#include "environments/templates.hpp"
#include "support/python_env.hpp"
#include "utils/global_state.hpp"

namespace kestrin::environments {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class CreateEnvTest : public test::PythonEnvTest {
 protected:
  void SetUp() override { prepare(Uv::Fake); }
  std::string subcommand(const json& call) { return call["argv"][0]; }
  std::vector<std::string> tail(const json& call, size_t n) {
    auto a = argv_of(call);
    return {a.end() - static_cast<long>(n), a.end()};
  }
};

TEST_F(CreateEnvTest, ANewEnvironmentIsMadeSyncedAndRegisteredLast) {
  struct Case {
    EnvType kind;
    const char* folder;
    metadata::ServiceType service;
    const char* project_name;
  };
  for (Case c :
       {Case{EnvType::ResearchSession, "sessions", metadata::ServiceType::None, "research-mode"},
        Case{EnvType::Project, "uploads", metadata::ServiceType::Preview, "vexora-studio-project"},
        Case{EnvType::DataView, "environments", metadata::ServiceType::None,
             "vexora-studio-project"},
        Case{EnvType::ResearchProject, "projects", metadata::ServiceType::None, "research-mode"}}) {
    SCOPED_TRACE(c.folder);
    reset_fake();
    auto created = create_env(ctx(), "abc", c.kind, false);
    ASSERT_TRUE(created.has_value()) << created.error().message;
    const fs::path folder = app_ / c.folder / "abc";
    auto all = calls();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(subcommand(all[0]), "venv");
    EXPECT_EQ(subcommand(all[1]), "sync");
    for (const auto& call : all) {
      EXPECT_EQ(tail(call, 2), (std::vector<std::string>{"--directory", folder.string()}));
    }
    EXPECT_EQ(test::read_text(folder / "pyproject.toml"),
              render_pyproject(c.kind, (test::test_resources() / "resources").string()));
    EXPECT_NE(test::read_text(folder / "pyproject.toml").find(c.project_name), std::string::npos);
    auto entry = registry().environments.at("abc");
    EXPECT_EQ(entry, created->env_details);
    EXPECT_EQ(entry.path, folder.string());
    EXPECT_EQ(entry.env_type, c.kind);
    ASSERT_TRUE(entry.services.has_value());
    ASSERT_EQ(entry.services->size(), 1u);
    EXPECT_EQ(entry.services->at(0),
              (metadata::Service{c.service, std::nullopt, "", std::nullopt, std::nullopt}));
    EXPECT_FALSE(entry.borrow_venv_from.has_value());
  }
}

TEST_F(CreateEnvTest, AnExistingEnvironmentIsRefreshedAndItsFileKeptUnlessOverwritten) {
  const fs::path folder = app_ / "sessions" / "s";
  test::write_text(folder / "pyproject.toml", "[project]\nname = \"mine\"\n");
  fs::create_directories(folder / ".venv");
  log::CaptureSink logs;
  ASSERT_TRUE(create_env(ctx(), "s", EnvType::ResearchSession, false));
  ASSERT_EQ(calls().size(), 1u);
  EXPECT_EQ(subcommand(calls()[0]), "sync");
  EXPECT_TRUE(
      logs.contains("Virtual environment already exists at: " + (folder / ".venv").string()));
  EXPECT_EQ(test::read_text(folder / "pyproject.toml"), "[project]\nname = \"mine\"\n");

  ASSERT_TRUE(create_env(ctx(), "s", EnvType::ResearchSession, true));
  EXPECT_NE(test::read_text(folder / "pyproject.toml").find("research-mode"), std::string::npos);
}

TEST_F(CreateEnvTest, FailuresKeepWhatWasMadeAndRegisterNothing) {
  // 2,500 two-byte characters: the message keeps whole characters up to 2,048 bytes.
  std::string err;
  for (int i = 0; i < 2500; ++i) err += "\xC3\xA9";
  plan(json::array({{{"exit", 1}, {"stderr", err}, {"stdout", "out"}}}));
  auto failed = create_env(ctx(), "v", EnvType::DataView, false);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code, StatusCode::Internal);
  EXPECT_EQ(failed.error().message,
            "failed to create new environment 'v'. stdout: out stderr: " + err.substr(0, 2048));
  EXPECT_FALSE(registry().environments.contains("v"));

  reset_fake();
  // The venv's success saves its strategy, so a failing sync is tried once more.
  const json sync_failure = {{"exit", 2}, {"stderr", "no solution"}};
  plan(json::array({json::object(), sync_failure, sync_failure}));
  failed = create_env(ctx(), "w", EnvType::DataView, false);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message,
            "Failed to install dependencies for environment 'w'. stdout:  stderr: no solution");
  EXPECT_TRUE(fs::exists(app_ / "environments" / "w" / ".venv"));
  EXPECT_FALSE(registry().environments.contains("w"));
  ASSERT_TRUE(create_env(ctx(), "w", EnvType::DataView, false));
  ASSERT_EQ(calls().size(), 4u);
  EXPECT_EQ(subcommand(calls()[3]), "sync");  // the second call made no venv

  for (const char* bad : {"a/b", "..", "", "c:x"}) {
    auto refused = create_env(ctx(), bad, EnvType::ResearchSession, false);
    ASSERT_FALSE(refused.has_value()) << bad;
    EXPECT_EQ(refused.error().code, StatusCode::InvalidArgument);
  }
  EXPECT_EQ(calls().size(), 4u);
}

TEST_F(CreateEnvTest, AFolderPlantedAsALinkIsRefusedAndNothingRuns) {
  const fs::path outside = root_ / "outside";
  fs::create_directories(outside);
  fs::create_directories(app_ / "projects");
  fs::create_directory_symlink(outside, app_ / "projects" / "p");
  auto refused = create_env(ctx(), "p", EnvType::ResearchProject, false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message,
            "Failed to create directory for environment p: Too many levels of symbolic links");
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_TRUE(calls().empty());
  EXPECT_FALSE(registry().environments.contains("p"));
}

class SharedSessionVenvTest : public CreateEnvTest {};

TEST_F(SharedSessionVenvTest, CreatedOnceAndFoundFastAfterwards) {
  log::CaptureSink logs;
  ASSERT_TRUE(ensure_shared_session_venv(ctx(), false));
  ASSERT_TRUE(ensure_shared_session_venv(ctx(), false));
  EXPECT_EQ(calls().size(), 2u);
  EXPECT_TRUE(
      logs.contains("Shared session venv 'agentic-session-shared' already ready (fast path)"));
  EXPECT_EQ(get_env_path("agentic-session-shared"),
            (app_ / "sessions" / "agentic-session-shared").string());
  EXPECT_FALSE(get_env_path("nothing").has_value());

  // Forced: the template replaces the file and uv sync runs again.
  const fs::path file = app_ / "sessions" / "agentic-session-shared" / "pyproject.toml";
  test::write_text(file, "[project]\nname = \"changed\"\n");
  ASSERT_TRUE(ensure_shared_session_venv(ctx(), true));
  EXPECT_EQ(calls().size(), 3u);
  EXPECT_NE(test::read_text(file).find("research-mode"), std::string::npos);
}

TEST_F(SharedSessionVenvTest, ACallerArrivingDuringCreationWaitsAndCreatesNothing) {
  plan(json::array({{{"sleep", 1}}}));
  log::CaptureSink logs;
  std::vector<std::jthread> callers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 3; ++i) {
    callers.emplace_back([&] { ok += ensure_shared_session_venv(ctx(), false).has_value(); });
  }
  callers.clear();
  EXPECT_EQ(ok, 3);
  EXPECT_EQ(calls().size(), 2u);
  EXPECT_EQ(logs.count("Creating shared session venv 'agentic-session-shared' (lock held)"), 1u);
}

TEST_F(SharedSessionVenvTest, AFailedCreationIsAnInternalStatusAndTriedAgainNextTime) {
  plan(json::array({{{"exit", 1}, {"stderr", "offline"}}}));
  auto failed = ensure_shared_session_venv(ctx(), false);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().message.starts_with(
      "Failed to create shared session venv 'agentic-session-shared': Status { code: Internal, "
      "message: \"failed to create new environment"))
      << failed.error().message;
  EXPECT_TRUE(ensure_shared_session_venv(ctx(), false));
}

TEST_F(SharedSessionVenvTest, TheWarmUpRunsOnceWithinItsLimitAndCleansUp) {
  const fs::path script = app_ / "sessions" / "agentic-session-shared" / "_pictrel_warmup.py";
  struct Case {
    const char* name;
    json run;
    const char* record;
  };
  const Case cases[] = {
      {"succeeds",
       {{"stdout", "Pictrel warmup successful\n"}},
       "Pictrel warmup completed successfully"},
      {"fails",
       {{"exit", 1}, {"stderr", "[pictrel warmup] failed (OSError): no browser\n"}},
       "Pictrel warmup failed (exit 1): stdout= stderr=[pictrel warmup] failed (OSError): no "
       "browser"},
      {"hangs", {{"sleep", 30}}, "Pictrel warmup timed out after 0 seconds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_fake();
    fs::remove_all(app_ / "sessions");
    plan(json::array({json::object(), json::object(), c.run}));
    log::CaptureSink logs;
    run_pictrel_warmup(
        ctx(), python_runs_, false,
        WarmupSettings{std::chrono::milliseconds(300), std::chrono::milliseconds(0)});
    EXPECT_TRUE(logs.contains(c.record));
    auto all = calls();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(tail(all[2], 5),
              (std::vector<std::string>{"--directory", script.parent_path().string(), "--no-sync",
                                        "python", script.string()}));
    EXPECT_FALSE(fs::exists(script));
  }
  EXPECT_FALSE(pictrel_warmup_script().empty());
  EXPECT_EQ(pictrel_warmup_script().find('\r'), std::string_view::npos);
}

// The warm-up is a Python run like the agent's: with every place at the gate taken it waits,
// and runs once one is free; a stop while it waits ends it without a run and cleans up.
TEST_F(SharedSessionVenvTest, TheWarmUpWaitsForAPlaceAtTheGateOfPythonRuns) {
  const fs::path script = app_ / "sessions" / "agentic-session-shared" / "_pictrel_warmup.py";
  auto warmup_runs = [&] {
    size_t n = 0;
    for (const auto& call : calls()) n += argv_of(call).back() == script.string();
    return n;
  };
  for (const bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "stopped while waiting" : "a place comes free");
    reset_fake();
    fs::remove_all(app_ / "sessions");
    plan(json::array({json::object(), json::object(), {{"stdout", "ok\n"}}}));
    CountingGate gate(1);
    std::optional<CountingGate::Pass> held = gate.try_enter();
    ASSERT_TRUE(held.has_value());
    std::stop_source stop;
    log::CaptureSink logs;
    std::jthread warmup([&] {
      run_pictrel_warmup(uv_commands::UvContext{children_, stop.get_token(), {}}, gate, false);
    });
    for (int i = 0; i < 3000 && gate.waiting() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(gate.waiting(), 1u);
    EXPECT_EQ(warmup_runs(), 0u);
    if (stopped) {
      stop.request_stop();
    } else {
      held.reset();
    }
    warmup.join();
    EXPECT_EQ(warmup_runs(), stopped ? 0u : 1u);
    EXPECT_TRUE(logs.contains(stopped ? "Pictrel warmup stopped"
                                      : "Pictrel warmup completed successfully"));
    EXPECT_FALSE(fs::exists(script));
    EXPECT_EQ(gate.holding(), stopped ? 1u : 0u);
  }
}

}  // namespace
}  // namespace kestrin::environments
