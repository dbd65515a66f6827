/*
 * Drives environment creation, the shared session environment and its warm-up against a fake uv. A
 * test plans the fake's answers in call order, where an empty object or the end of the plan means
 * success, runs the code, and then checks the recorded calls together with the files, registry
 * entries and log lines left behind. Calls add up until reset_fake, so an expected count covers
 * everything since the last reset. A new environment takes a venv call and then a sync, and a
 * failure marker beside the shared environment decides whether a later call refreshes it.
 */
#include "environments/create_env.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "common/logging.hpp"
#include "environments/interrupted_sync.hpp"
#include "environments/pyproject.hpp"
#include "environments/shared_session_venv.hpp"
#include "environments/sync_venv.hpp"
#include "environments/templates.hpp"
#include "metadata/init.hpp"
#include "metadata/store.hpp"
#include "support/python_env.hpp"
#include "support/text_files.hpp"
#include "utils/global_state.hpp"

namespace kestrin::environments {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Gives the tests the fake uv and two readers for its recorded calls. The record starts with uv's
// subcommand and not with a program name, so "venv" or "sync" is argv[0].
class CreateEnvTest : public test::PythonEnvTest {
 protected:
  void SetUp() override { prepare(Uv::Fake); }
  std::string subcommand(const json& call) { return call["argv"][0]; }
  std::vector<std::string> tail(const json& call, size_t n) {
    auto a = argv_of(call);
    // n must not exceed the number of arguments, or the first iterator would lie before the start.
    // The cast gives the signed offset that iterator arithmetic expects.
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
  // The same id is used for all four kinds, so the folder is decided by the kind alone. Only
  // Project gets a Preview service, while the others still get one entry, of type None.
  for (Case c :
       {Case{EnvType::ResearchSession, "sessions", metadata::ServiceType::None, "research-mode"},
        Case{EnvType::Project, "uploads", metadata::ServiceType::Preview, "vexora-studio-project"},
        Case{EnvType::DataView, "environments", metadata::ServiceType::None,
             "vexora-studio-project"},
        Case{EnvType::ResearchProject, "projects", metadata::ServiceType::None, "research-mode"}}) {
    SCOPED_TRACE(c.folder);
    // Drops the calls of the previous kind, so that the count of two below belongs to this one.
    reset_fake();
    auto created = create_env(ctx(), "abc", c.kind, false);
    ASSERT_TRUE(created.has_value()) << created.error().message;
    const fs::path folder = app_ / c.folder / "abc";
    auto all = calls();
    // ASSERT and not EXPECT, because the next lines index into the list.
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
    // The entry handed back to the caller and the one in the registry must be the same, so that a
    // caller need not read the registry again.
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
  // An empty .venv folder is enough for create_env to skip the venv step, as the single sync call
  // below shows.
  fs::create_directories(folder / ".venv");
  log::CaptureSink logs;
  ASSERT_TRUE(create_env(ctx(), "s", EnvType::ResearchSession, false));
  ASSERT_EQ(calls().size(), 1u);
  EXPECT_EQ(subcommand(calls()[0]), "sync");
  EXPECT_TRUE(
      logs.contains("Virtual environment already exists at: " + (folder / ".venv").string()));
  EXPECT_EQ(test::read_text(folder / "pyproject.toml"), "[project]\nname = \"mine\"\n");

  // The last argument asks for the file to be overwritten: the user's project name gives way to
  // the template's.
  ASSERT_TRUE(create_env(ctx(), "s", EnvType::ResearchSession, true));
  EXPECT_NE(test::read_text(folder / "pyproject.toml").find("research-mode"), std::string::npos);
}

TEST_F(CreateEnvTest, FailuresKeepWhatWasMadeAndRegisterNothing) {
  // 2,500 two-byte characters: the message keeps whole characters up to 2,048 bytes.
  std::string err;
  for (int i = 0; i < 2500; ++i) err += "\xC3\xA9";
  // The plan's first answer goes to the venv call, so the environment fails before any sync and
  // the message speaks of creating it, not of its dependencies.
  plan(json::array({{{"exit", 1}, {"stderr", err}, {"stdout", "out"}}}));
  auto failed = create_env(ctx(), "v", EnvType::DataView, false);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code, StatusCode::Internal);
  EXPECT_EQ(failed.error().message,
            "failed to create new environment 'v'. stdout: out stderr: " + err.substr(0, 2048));
  EXPECT_FALSE(registry().environments.contains("v"));

  reset_fake();
  // A failure that names no certificate gets one more run under the next TLS strategy when the
  // saved one failed (the venv saved it), and no more.
  const json no_solution = {{"exit", 2}, {"stderr", "no solution"}};
  // The venv succeeds, then both sync runs fail: the first one and the single retry.
  plan(json::array({json::object(), no_solution, no_solution}));
  auto explained = create_env_explained(ctx(), "w", EnvType::DataView, false);
  ASSERT_FALSE(explained.has_value());
  EXPECT_EQ(explained.error().status.message,
            "Failed to install dependencies for environment 'w'. stdout:  stderr: no solution");
  // The short cause is kept apart from the status message, which quotes uv's stdout and stderr.
  EXPECT_EQ(explained.error().cause, "uv sync failed: no solution");
  // The finished .venv stays after the failed sync, which is what lets the next create_env go
  // straight to sync.
  EXPECT_TRUE(fs::exists(app_ / "environments" / "w" / ".venv"));
  EXPECT_FALSE(registry().environments.contains("w"));
  ASSERT_TRUE(create_env(ctx(), "w", EnvType::DataView, false));
  // Three calls from the failed attempt (venv, sync, sync) plus one from this attempt make four,
  // as there was no reset in between.
  ASSERT_EQ(calls().size(), 4u);
  EXPECT_EQ(subcommand(calls()[3]), "sync");  // the second call made no venv

  // The id becomes a folder name, so a separator, a parent reference, an empty name and a colon
  // are refused. The call count stays at four, which shows that uv is not started for them.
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
  // The ending is the system's text for ELOOP, the error for a link met where links must not be
  // followed.
  EXPECT_EQ(refused.error().message,
            "Failed to create directory for environment p: Too many levels of symbolic links");
  // Nothing was written through the link into the folder it points to.
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_TRUE(calls().empty());
  EXPECT_FALSE(registry().environments.contains("p"));
}

// A project promoted to its own environment, whose registry a kill cut in the middle of a write:
// after the next start its code still runs in its own .venv, not in the shared environment.
TEST_F(CreateEnvTest, APromotedProjectKeepsItsOwnEnvironmentAfterARegistryCutShort) {
  const fs::path own = app_ / "projects" / "promoted";
  fs::create_directories(own / ".venv");
  metadata::add_environment_to_metadata(
      "promoted", {own.string(), metadata::EnvType::ResearchProject,
                   std::vector<metadata::Service>{metadata::Service{}}, std::nullopt});
  const std::string text = test::read_text(app_ / ".kestrin-metadata");
  // Keeps the first half of the text, as a write cut short would. initialize_metadata must still
  // succeed on it, and both lookups below must then name the project's own folder.
  test::write_text(app_ / ".kestrin-metadata", text.substr(0, text.size() / 2));

  ASSERT_TRUE(metadata::initialize_metadata(app_).has_value());
  auto dir = shared_session_venv_dir("promoted");
  ASSERT_TRUE(dir.has_value()) << dir.error().name;
  EXPECT_EQ(*dir, own.string());
  EXPECT_EQ(resolve_environment_dir("promoted").value(), own);
}

// Adds nothing to its base: gtest names a suite after its fixture class, so this only groups the
// tests of the shared environment.
class SharedSessionVenvTest : public CreateEnvTest {};

TEST_F(SharedSessionVenvTest, CreatedOnceAndFoundFastAfterwards) {
  log::CaptureSink logs;
  ASSERT_TRUE(ensure_shared_session_venv(ctx(), false));
  ASSERT_TRUE(ensure_shared_session_venv(ctx(), false));
  // The first call made the venv and synced it. The second found the environment registered and
  // started no uv at all.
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
  // Two calls from the creation plus one sync. The existing .venv is kept even when the refresh is
  // forced.
  EXPECT_EQ(calls().size(), 3u);
  EXPECT_NE(test::read_text(file).find("research-mode"), std::string::npos);
}

TEST_F(SharedSessionVenvTest, ACallerArrivingDuringCreationWaitsAndCreatesNothing) {
  // Slows down the first uv call, so that the other callers arrive while the environment is still
  // being made.
  plan(json::array({{{"sleep", 1}}}));
  log::CaptureSink logs;
  std::vector<std::jthread> callers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 3; ++i) {
    callers.emplace_back([&] { ok += ensure_shared_session_venv(ctx(), false).has_value(); });
  }
  // Destroying the jthreads joins them, so the results below are final. It must happen here, since
  // ok is declared after callers and would be destroyed before them at the end of the test.
  callers.clear();
  EXPECT_EQ(ok, 3);
  // One venv and one sync for three callers: those that waited found the environment ready and did
  // not make it again.
  EXPECT_EQ(calls().size(), 2u);
  EXPECT_EQ(logs.count("Creating shared session venv 'agentic-session-shared' (lock held)"), 1u);
}

// The user reads the cause in one sentence; the log keeps uv's whole output. The failure is
// recorded beside the environment until a creation succeeds.
TEST_F(SharedSessionVenvTest, AFailedCreationSaysWhyAndIsTriedAgainFromTheTemplate) {
  const std::string uv_error =
      "error: Failed to read `--find-links` directory: /gone/resources\n  Caused by: No such file "
      "or directory (os error 2)\n";
  const json failed_sync = {{"exit", 2}, {"stderr", uv_error}};
  // The venv succeeds and the sync fails twice, so what is left is a folder with a .venv but no
  // usable packages.
  plan(json::array({json::object(), failed_sync, failed_sync}));
  log::CaptureSink logs;
  auto failed = ensure_shared_session_venv(ctx(), false);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code, StatusCode::Internal);
  // uv's two lines become one sentence: the folder comes from the first line and the reason from
  // its "Caused by" line.
  const std::string cause =
      "uv could not read the find-links folder /gone/resources: No such file or directory (os "
      "error 2)";
  EXPECT_EQ(failed.error().message, "Failed to create the shared session environment: " + cause);
  // The first line of uv's output is 63 characters long, so its first 60 contain no line break and
  // can be looked up in the log as they stand.
  EXPECT_TRUE(logs.contains("stderr: " + uv_error.substr(0, 60)));
  // One more TLS strategy after the saved one's failure, which is not about TLS, and no more.
  EXPECT_EQ(calls().size(), 3u);
  const fs::path folder = app_ / "sessions" / "agentic-session-shared";
  EXPECT_EQ(test::read_text(folder / kSharedEnvFailureMarker), cause + "\n");
  // An environment that was never synced must not be registered, or later callers would take the
  // fast path into it.
  EXPECT_FALSE(get_env_path("agentic-session-shared").has_value());

  // The next caller writes the file afresh although it is there, and syncs again.
  test::write_text(folder / "pyproject.toml", "[project]\nname = \"broken\"\n");
  // No force is given here: the marker of the failed creation alone causes the rewrite. The plan
  // is used up, so this sync succeeds, and success removes the marker and registers the
  // environment.
  ASSERT_TRUE(ensure_shared_session_venv(ctx(), false));
  EXPECT_TRUE(logs.contains(
      "Refreshing shared session venv 'agentic-session-shared': its last creation or sync failed"));
  EXPECT_NE(test::read_text(folder / "pyproject.toml").find("research-mode"), std::string::npos);
  EXPECT_FALSE(fs::exists(folder / kSharedEnvFailureMarker));
  EXPECT_TRUE(get_env_path("agentic-session-shared").has_value());
}

// A registered environment whose file names other find-links (or a relative source) is written
// afresh from the template, keeping the packages that the template does not name, and synced.
TEST_F(SharedSessionVenvTest, AStaleFileIsRewrittenKeepingTheUsersOwnPackages) {
  const fs::path folder = app_ / "sessions" / "agentic-session-shared";
  const std::string current = (test::test_resources() / "resources").string();
  struct Case {
    const char* name;
    std::string tool_uv;
    bool refreshed;
  };
  // The file is stale when find-links is set without the current resources folder, or when a
  // find-links entry or source path is relative. An additional absolute folder is the user's own
  // choice and stays, and a file without find-links is left alone.
  const Case cases[] = {
      {"current find-links", "find-links = [\"" + current + "\"]\n", false},
      {"relative find-links", "find-links = [\"build/resources/resources\"]\n", true},
      {"the folder of an earlier installation", "find-links = [\"/opt/old/resources\"]\n", true},
      {"a relative folder besides", "find-links = [\"" + current + "\", \"wheels\"]\n", true},
      {"an absolute folder besides", "find-links = [\"" + current + "\", \"/mine\"]\n", false},
      {"no find-links", "", false},
      {"a relative source",
       "find-links = [\"" + current +
           "\"]\n[tool.uv.sources]\nmine = { path = \"wheels/mine.whl\" }\n",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_fake();
    // pandas is also named by the template, while the other two are the user's own. Their odd
    // spelling and the version marker test that they are carried over unchanged.
    register_env("agentic-session-shared", EnvType::ResearchSession, folder,
                 "[project]\nname = \"research-mode\"\ndependencies = [\"pandas>=2\", "
                 "\"Flarn_AG.Grid==1\", \"tzcron; python_version >= \\\"3.8\\\"\"]\n\n[tool.uv]\n" +
                     c.tool_uv);
    // With the .venv already there, a refresh is one sync without a venv call before it.
    fs::create_directories(folder / ".venv");
    ASSERT_TRUE(ensure_shared_session_venv(ctx(), false));
    EXPECT_EQ(calls().size(), c.refreshed ? 1u : 0u);
    if (!c.refreshed) continue;
    EXPECT_EQ(subcommand(calls()[0]), "sync");
    // pandas>=2 is not among the carried packages, because the template's own requirement for it
    // takes its place.
    EXPECT_EQ(test::read_text(folder / "pyproject.toml"),
              render_pyproject(EnvType::ResearchSession, current,
                               {"Flarn_AG.Grid==1", "tzcron; python_version >= \"3.8\""}));
    // The rewritten file must not count as stale, or each later caller would sync again.
    EXPECT_FALSE(shared_env_refresh_reason(folder).has_value());
  }
}

// A failure recorded for a registered environment is retried by the start, not by each caller;
// when that refresh fails too, the environment as last installed stays in use and the start is
// told why.
TEST_F(SharedSessionVenvTest, ARegisteredEnvironmentWhoseRefreshFailedStaysInUse) {
  const fs::path folder = app_ / "sessions" / "agentic-session-shared";
  ASSERT_TRUE(ensure_shared_session_venv(ctx(), false));
  // Stands for a refresh that failed earlier while the environment was already installed and
  // registered.
  test::write_text(folder / kSharedEnvFailureMarker, "uv sync failed: offline\n");
  reset_fake();
  ASSERT_TRUE(write_shared_pyproject(folder));
  // The mark the rewrite left goes as a refresh that uv refused for its request takes it.
  EXPECT_EQ(test::read_text(folder / kPendingUvStepMark), "sync edit\n");
  fs::remove(folder / kPendingUvStepMark);
  register_env("agentic-session-shared", EnvType::ResearchSession, folder, "");

  // An ordinary caller gets success without any uv call despite the marker, so it is not held up
  // by a retry while offline.
  ASSERT_TRUE(ensure_shared_session_venv(ctx(), false));
  EXPECT_TRUE(calls().empty());

  plan(json::array(
      {{{"exit", 2}, {"stderr", "error: Failed to fetch: `https://pypi.org/simple/`"}}}));
  std::optional<Status> refresh_failure;
  // The call succeeds because the old installation is still usable, and the failure of the refresh
  // comes back through the last argument instead.
  ASSERT_TRUE(ensure_shared_session_venv(ctx(), false, SharedEnvEnsure::Start, &refresh_failure));
  EXPECT_EQ(calls().size(), 1u);
  ASSERT_TRUE(refresh_failure.has_value());
  EXPECT_EQ(refresh_failure->message,
            "Failed to refresh the shared session environment: uv sync failed: Failed to fetch: "
            "`https://pypi.org/simple/`");
  EXPECT_TRUE(get_env_path("agentic-session-shared").has_value());

  // The start tells its caller; a later start that succeeds clears the record.
  reset_fake();
  register_env("agentic-session-shared", EnvType::ResearchSession, folder, "");
  plan(json::array({{{"exit", 2}, {"stderr", "error: offline"}}}));
  // The warm-up begins with the same refresh as a start and returns its failure. uv's leading
  // "error: " is dropped, so "error: offline" reads "offline" in the message.
  auto reported = run_pictrel_warmup(ctx(), python_runs_, false,
                                     WarmupSettings{std::chrono::milliseconds(300), {}});
  ASSERT_TRUE(reported.has_value());
  EXPECT_EQ(reported->message,
            "Failed to refresh the shared session environment: uv sync failed: offline");
  reset_fake();
  register_env("agentic-session-shared", EnvType::ResearchSession, folder, "");
  // The marker is still there from the failed refreshes, so this start syncs again. The sync
  // succeeds, which leaves nothing to report and removes the marker.
  EXPECT_FALSE(run_pictrel_warmup(ctx(), python_runs_, false,
                                  WarmupSettings{std::chrono::milliseconds(300), {}})
                   .has_value());
  EXPECT_FALSE(fs::exists(folder / kSharedEnvFailureMarker));
}

// A refresh whose sync leaves a package of the list out (uv took the old one out and could not
// put the new one in), and whose retry after the package's cache entries are removed fails
// alike: the environment is not taken for as last installed. The start, code about to run in it
// and the log say that it is broken, why, and what the user can do.
TEST_F(SharedSessionVenvTest, ARefreshThatLeavesAPackageOutTwiceSaysTheEnvironmentIsBroken) {
  const fs::path folder = app_ / "sessions" / "agentic-session-shared";
  ASSERT_TRUE(ensure_shared_session_venv(ctx(), false));
  // Every package the list names is there whole, but flarn.
  const fs::path site = folder / ".venv" / "lib" / "python3.11" / "site-packages";
  for (const auto& requirement : research_requirements()) {
    std::string name = normalize_package_name(requirement);
    // flarn is written separately below, so that its record alone can be removed for the second
    // half of the test.
    if (name == "flarn") continue;
    // Folder names of installed packages use underscores where normalised names have hyphens:
    // "a-b" becomes "a_b-1.0.dist-info".
    std::replace(name.begin(), name.end(), '-', '_');
    const std::string dist_info = name + "-1.0.dist-info";
    // This RECORD lists only itself, so all files it names exist and the package counts as whole.
    test::write_text(site / dist_info / "RECORD", dist_info + "/RECORD,,\n");
  }
  // A package of the user's own that never installed is no break: the template's stay usable.
  test::write_text(site / "flarn-1.0.dist-info" / "RECORD", "flarn-1.0.dist-info/RECORD,,\n");
  reset_fake();
  register_env("agentic-session-shared", EnvType::ResearchSession, folder, "");
  test::write_text(
      folder / "pyproject.toml",
      render_pyproject(EnvType::ResearchSession, find_links_folder(utils::global_resources_path()),
                       {"kestrin-extra"}));
  test::write_text(folder / kSharedEnvFailureMarker, "uv sync failed: offline\n");
  plan(json::array({{{"exit", 1},
                     {"stderr",
                      "  x No solution found when resolving dependencies:\n  `-> Because "
                      "kestrin-extra was not found in the package registry\n"}}}));
  std::optional<Status> refresh_failure;
  // The refresh fails over the user's own package, but the template's packages are all whole, so
  // the call succeeds and reports the failure separately.
  ASSERT_TRUE(ensure_shared_session_venv(ctx(), false, SharedEnvEnsure::Start, &refresh_failure));
  EXPECT_TRUE(refresh_failure.has_value());
  // From here on a package of the template is missing, which turns the same kind of failed refresh
  // into a broken environment.
  fs::remove_all(site / "flarn-1.0.dist-info");

  reset_fake();
  register_env("agentic-session-shared", EnvType::ResearchSession, folder, "");
  test::write_text(folder / kSharedEnvFailureMarker, "uv sync failed: offline\n");
  const json failed_install = {
      {"exit", 2},
      {"stderr",
       "error: Failed to install: flarn-4.4.0+h1-py3-none-any.whl (flarn==4.4.0+h1)\n  Caused by: "
       "failed to read directory `/c/archive-v0/x1`: No such file or directory (os error 2)\n"}};
  // The order is a sync that fails, a cache call that succeeds, and a second sync that fails like
  // the first.
  plan(json::array({failed_install, json::object(), failed_install}));
  log::CaptureSink logs;
  auto broken = ensure_shared_session_venv(ctx(), false, SharedEnvEnsure::Start);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().message,
            "The shared session environment is broken: flarn is not installed whole (uv sync "
            "failed: Failed to install: flarn-4.4.0+h1-py3-none-any.whl (flarn==4.4.0+h1): failed "
            "to read directory `/c/archive-v0/x1`: No such file or directory (os error 2)). Free "
            "disk space and check the network connection, then restart the studio: its start "
            "installs the missing packages again");
  std::vector<std::string> subcommands;
  for (const auto& c : calls()) subcommands.push_back(c["argv"][0]);
  EXPECT_EQ(subcommands, (std::vector<std::string>{"sync", "cache", "sync"}));
  const auto cleaned = argv_of(calls()[1]);
  // The cache call names the package whose install failed.
  EXPECT_NE(std::find(cleaned.begin(), cleaned.end(), "flarn"), cleaned.end());
  EXPECT_TRUE(logs.contains(broken.error().message));
  // The log must not claim that the environment is still usable when the call has just reported it
  // broken.
  EXPECT_FALSE(logs.contains("stays in use as last installed"));

  // Code about to run there meets the same.
  reset_fake();
  register_env("agentic-session-shared", EnvType::ResearchSession, folder, "");
  plan(json::array({failed_install, json::object(), failed_install}));
  // This is the path taken before code runs. It goes through the same repair and must end with the
  // same text, so the user reads one explanation wherever the problem shows up.
  auto used = finish_cut_sync(ctx(), "agentic-session-shared", folder);
  ASSERT_FALSE(used.has_value());
  EXPECT_EQ(used.error(), broken.error().message);
}

TEST_F(SharedSessionVenvTest, TheWarmUpRunsOnceWithinItsLimitAndCleansUp) {
  const fs::path script = app_ / "sessions" / "agentic-session-shared" / "_pictrel_warmup.py";
  struct Case {
    const char* name;
    json run;
    const char* record;
  };
  // The last case sleeps far beyond the 300 ms limit set below. The limit is logged in whole
  // seconds, which is why the record says 0.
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
    // Removes the environment of the previous case, so that venv and sync run again and the third
    // planned answer goes to the warm-up.
    fs::remove_all(app_ / "sessions");
    plan(json::array({json::object(), json::object(), c.run}));
    log::CaptureSink logs;
    run_pictrel_warmup(
        ctx(), python_runs_, false,
        WarmupSettings{std::chrono::milliseconds(300), std::chrono::milliseconds(0)});
    EXPECT_TRUE(logs.contains(c.record));
    auto all = calls();
    ASSERT_EQ(all.size(), 3u);
    // --no-sync keeps uv from changing the environment when it starts Python, so the warm-up runs
    // in exactly what the sync installed.
    EXPECT_EQ(tail(all[2], 5),
              (std::vector<std::string>{"--directory", script.parent_path().string(), "--no-sync",
                                        "python", script.string()}));
    // The script is removed after success, failure and timeout alike.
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
    // Only calls that end with the script's path count, which leaves out the venv and sync calls
    // that come first.
    for (const auto& call : calls()) n += argv_of(call).back() == script.string();
    return n;
  };
  for (const bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "stopped while waiting" : "a place comes free");
    reset_fake();
    fs::remove_all(app_ / "sessions");
    plan(json::array({json::object(), json::object(), {{"stdout", "ok\n"}}}));
    CountingGate gate(1);
    // The test takes the only place, so the warm-up has to wait when it reaches the gate.
    std::optional<CountingGate::Pass> held = gate.try_enter();
    ASSERT_TRUE(held.has_value());
    std::stop_source stop;
    log::CaptureSink logs;
    // Declared after the gate, the stop source and the log sink that it uses, so its destructor
    // joins the thread before they are destroyed.
    std::jthread warmup([&] {
      run_pictrel_warmup(uv_commands::UvContext{children_, stop.get_token(), {}}, gate, false);
    });
    // Waits up to 3000 times 10 ms, or 30 seconds, for the warm-up to reach the gate. Acting
    // earlier would test a stop or a free place before there was anyone waiting.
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
    // The calls and the gate are read only once the thread has ended.
    warmup.join();
    EXPECT_EQ(warmup_runs(), stopped ? 0u : 1u);
    EXPECT_TRUE(logs.contains(stopped ? "Pictrel warmup stopped"
                                      : "Pictrel warmup completed successfully"));
    EXPECT_FALSE(fs::exists(script));
    // After a stop the test's own pass is still held, so one place is taken. In the other case the
    // test gave its pass back and the warm-up must have returned the one it got.
    EXPECT_EQ(gate.holding(), stopped ? 1u : 0u);
  }
}

}  // namespace
}  // namespace kestrin::environments
