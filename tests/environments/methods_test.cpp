// The environment methods and the dependencies route, the route through the real server.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "api/routes.hpp"
#include "api/start.hpp"
#include "environments/create_env.hpp"
#include "environments/project_dependencies.hpp"
#include "handlers/activate_project.hpp"
#include "handlers/deactivate_project.hpp"
#include "handlers/list_dependencies.hpp"
#include "handlers/update_dependencies.hpp"
#include "handlers/update_env_vars.hpp"
#include "http_server/server.hpp"
#include "support/http_client.hpp"
#include "support/python_env.hpp"

namespace kestrin::handlers {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Every test here runs against the fake uv, so calls() counts the uv runs that a method started
// and plan() decides how they end. A fixture that derives from this one has to run this SetUp
// before its own, since its server reads the folders made here.
class MethodsTest : public test::PythonEnvTest {
 protected:
  void SetUp() override { prepare(Uv::Fake); }
};

TEST_F(MethodsTest, ActivateProjectByKind) {
  // A kind of 0, above the range or below zero is refused with the same text as a kind that was
  // never given.
  for (int bad : {0, 5, -1}) {
    auto r = activate_project::activate_project(ctx(), {"x", bad, std::nullopt, std::nullopt});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), Status::invalid_argument(
                             "Invalid environment type: Environment type was not specified"));
  }
  // A name that would climb out of the environment folders is refused too. The empty call list
  // after it covers all four refusals: none of them got as far as uv.
  EXPECT_FALSE(activate_project::activate_project(ctx(), {"../x", 2, std::nullopt, std::nullopt}));
  EXPECT_TRUE(calls().empty());

  // A session: the shared environment is made, the session registered to use it, no folder made.
  auto s = activate_project::activate_project(ctx(), {"sess", 3, std::nullopt, std::nullopt});
  ASSERT_TRUE(s.has_value()) << s.error().message;
  EXPECT_TRUE(s->services.empty());
  // Both runs belong to the shared environment, its creation and its sync; the session itself adds
  // none.
  EXPECT_EQ(calls().size(), 2u);
  auto entry = registry().environments.at("sess");
  // The path is recorded for the session even though the folder it names is not made.
  EXPECT_EQ(entry.path, (app_ / "sessions" / "sess").string());
  EXPECT_EQ(entry.env_type, metadata::EnvType::ResearchSession);
  EXPECT_FALSE(fs::exists(app_ / "sessions" / "sess"));
  // The empty text names no folder at all.
  auto empty = activate_project::activate_project(ctx(), {"empty", 3, std::string(), std::nullopt});
  // Leaving the path out gives the default folder, as for "sess" above, while an empty path is an
  // error. It is refused before anything is registered or run, so the count stays at two.
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().code, kestrin::StatusCode::InvalidArgument);
  EXPECT_FALSE(registry().environments.contains("empty"));
  EXPECT_EQ(calls().size(), 2u);

  // A classic project: its database is migrated and its environment made under "uploads".
  ASSERT_TRUE(activate_project::activate_project(ctx(), {"cp1", 1, std::nullopt, std::nullopt}));
  EXPECT_EQ(registry().environments.at("cp1").services->at(0).service_type,
            metadata::ServiceType::Preview);
  EXPECT_TRUE(fs::exists(app_ / "uploads" / "cp1" / "pyproject.toml"));
  EXPECT_TRUE(fs::exists(app_ / "databases" / "projects" / "cp1" / "project.db"));

  // The fake matches answers to calls by position, counting from the first call of the test. The
  // four empty answers stand for the calls already made, two for the shared environment and two
  // for cp1, so the fifth call, the first one for dv, fails. The sixth fails as well, in case uv
  // is run again.
  plan(json::array({json::object(),
                    json::object(),
                    json::object(),
                    json::object(),
                    {{"exit", 1}, {"stderr", "boom"}},
                    {{"exit", 1}, {"stderr", "boom"}}}));
  auto failed = activate_project::activate_project(ctx(), {"dv", 2, std::nullopt, std::nullopt});
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().message.starts_with(
      "Failed to create environment dv: failed to create new environment 'dv'"))
      << failed.error().message;
}

// Deactivation succeeds and drops the entry for each of these environments; the cases differ only
// in what happens to the folder on disk.
TEST_F(MethodsTest, DeactivateDeletesOnlyFoldersInsideTheEnvironmentFolders) {
  const fs::path outside = root_ / "elsewhere";
  fs::create_directories(outside / "keep");
  const fs::path inside =
      register_env("proj", metadata::EnvType::ResearchProject, app_ / "projects" / "proj", "x");
  register_env("far", metadata::EnvType::ResearchSession, outside, "");
  // The registered path is the folder that holds all projects, so deleting it would take every
  // other project with it.
  register_env("shallow", metadata::EnvType::DataView, app_ / "projects", "");
  // The link lies in an allowed folder but leads out of it. The link may go; what it points to
  // must stay.
  const fs::path link = app_ / "sessions" / "linked";
  fs::create_directories(link.parent_path());
  fs::create_directory_symlink(outside, link);
  register_env("linked", metadata::EnvType::ResearchSession, link, "");
  // The folder is registered and then removed by hand, so that deactivation finds nothing to
  // delete.
  register_env("gone", metadata::EnvType::DataView, app_ / "environments" / "gone", "");
  fs::remove_all(app_ / "environments" / "gone");

  // "unknown" was never registered: deactivating it counts as success, so a repeated call does no
  // harm.
  for (const char* id : {"proj", "far", "shallow", "linked", "gone", "unknown"}) {
    EXPECT_TRUE(deactivate_project::deactivate_project({id}).success) << id;
    EXPECT_FALSE(registry().environments.contains(id)) << id;
  }
  EXPECT_FALSE(fs::exists(inside));
  EXPECT_TRUE(fs::exists(outside / "keep"));
  EXPECT_TRUE(fs::exists(app_ / "projects"));
  // symlink_status looks at the link itself. A check that followed it would also report false for
  // a link left behind with its target deleted.
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
}

TEST_F(MethodsTest, EnvironmentFoldersLieStrictlyInsideAKindFolder) {
  using environments::LastLink;
  // Expected results are built on the canonical path, because the resolved folders come back with
  // links replaced and the test's own root may be reached through one.
  const fs::path app = fs::canonical(app_);
  fs::create_directories(app_ / "databases" / "projects");
  fs::create_directories(app_ / "projects" / "p");
  fs::create_directories(root_ / "elsewhere");
  // Two links in opposite directions: "out" lies inside a kind folder and leads outside, "into"
  // lies outside and leads to a project.
  fs::create_directory_symlink(root_ / "elsewhere", app_ / "projects" / "out");
  fs::create_directory_symlink(app_ / "projects" / "p", root_ / "into");
  struct Case {
    fs::path folder;
    // The expected result when the last path component is followed if it is a link, and when it is
    // kept as it stands; nullopt means the folder is refused.
    std::optional<fs::path> follow, keep;
  };
  // The two links tell the modes apart. For projects/out, Follow arrives at elsewhere and refuses,
  // while Keep resolves only the parent and accepts the link's own place; for root_/into it is the
  // reverse. A folder need not exist (sessions/new/deeper), and a trailing slash or ".." is worked
  // out first, so projects/p/.. is the kind folder itself and is refused. projects-old shares only
  // leading text with projects, so paths must be compared by whole components. Relative and empty
  // paths are refused.
  const Case cases[] = {
      {app_ / "projects" / "p", app / "projects" / "p", app / "projects" / "p"},
      {app_ / "sessions" / "new" / "deeper", app / "sessions" / "new" / "deeper",
       app / "sessions" / "new" / "deeper"},
      {app_ / "uploads" / "c" / "", app / "uploads" / "c", app / "uploads" / "c"},
      {app_ / "environments" / ".." / "projects" / "p", app / "projects" / "p",
       app / "projects" / "p"},
      {app_ / "projects" / "out", std::nullopt, app / "projects" / "out"},
      {root_ / "into", app / "projects" / "p", std::nullopt},
      {app_ / "projects", std::nullopt, std::nullopt},
      {app_ / "projects" / "", std::nullopt, std::nullopt},
      {app_ / "projects" / "p" / "..", std::nullopt, std::nullopt},
      {app_ / "projects-old" / "p", std::nullopt, std::nullopt},
      {app_ / "databases" / "projects", std::nullopt, std::nullopt},
      {app_ / "python-runtime" / "python", std::nullopt, std::nullopt},
      {app_, std::nullopt, std::nullopt},
      {root_ / "elsewhere", std::nullopt, std::nullopt},
      {"projects/p", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder.string());
    EXPECT_EQ(environments::resolve_environment_folder(c.folder, LastLink::Follow), c.follow);
    EXPECT_EQ(environments::resolve_environment_folder(c.folder, LastLink::Keep), c.keep);
  }
}

TEST_F(MethodsTest, UpdateEnvVarsAlwaysFailsWithItsReason) {
  register_env("e", metadata::EnvType::DataView, app_ / "environments" / "e", "");
  // The file's text is compared again after the call, to show that the failure wrote nothing.
  const std::string before = test::read_text(app_ / ".kestrin-metadata");
  auto r = update_env_vars::update_env_vars({"e", "A=1"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), Status::internal("Failed to update environment variables: No running "
                                        "services with PIDs found for environment e"));
  EXPECT_EQ(test::read_text(app_ / ".kestrin-metadata"), before);
  // An unregistered name fails with a reason of its own, not with the one about running services.
  EXPECT_EQ(update_env_vars::update_env_vars({"none", ""}).error().message,
            "Failed to update environment variables: Environment not found: none");
}

TEST_F(MethodsTest, ListAndUpdateDependenciesByEnvironmentName) {
  register_env("e", metadata::EnvType::ResearchProject, app_ / "projects" / "e",
               "[project]\nname = \"e\"\ndependencies = [\"a\", \"b\"]\n");
  // The list is returned as text, one requirement to a line, in the order of the file.
  EXPECT_EQ(list_dependencies::list_dependencies({"e"})->dependencies, "a\nb");
  auto missing = list_dependencies::list_dependencies({"nope"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message,
            "Failed to read pyproject.toml: Failed to get pyproject.toml path: Environment 'nope' "
            "not found in metadata");

  ASSERT_TRUE(
      update_dependencies::update_dependencies_no_sync({"e", "  flarn~=4.4.0 \n\n x==1\n"}));
  EXPECT_EQ(list_dependencies::list_dependencies({"e"})->dependencies, "flarn~=4.4.0\nx==1");
  // An empty text clears the list; it does not mean "leave it unchanged".
  ASSERT_TRUE(update_dependencies::update_dependencies_no_sync({"e", ""}));
  EXPECT_EQ(list_dependencies::list_dependencies({"e"})->dependencies, "");

  // The updates above ran no uv, so this first answer meets the sync of the next update.
  plan(json::array({{{"exit", 1}, {"stderr", "bad"}}}));
  auto synced = update_dependencies::update_dependencies(ctx(), {"e", "y"});
  // A failed sync is reported inside a successful reply, in its error field; the call itself fails
  // only when the list could not be edited, as for "t" below.
  ASSERT_TRUE(synced.has_value());
  ASSERT_TRUE(synced->error.has_value());
  EXPECT_TRUE(synced->error->starts_with("Failed to sync environment 'e', exit code: Some(1)"));
  // The edit is not rolled back when its sync fails.
  EXPECT_EQ(list_dependencies::list_dependencies({"e"})->dependencies, "y");

  // Without a [project] section, reading gives an empty list but writing is refused, since there
  // is no place to put the requirements.
  register_env("t", metadata::EnvType::DataView, app_ / "environments" / "t", "[tool]\nx = 1\n");
  EXPECT_EQ(list_dependencies::list_dependencies({"t"})->dependencies, "");
  EXPECT_EQ(update_dependencies::update_dependencies_no_sync({"t", "a"}).error().message,
            "Failed to find [project] section in pyproject.toml for environment 't'");
}

class DependenciesRouteTest : public MethodsTest {
 protected:
  void SetUp() override {
    MethodsTest::SetUp();
    http_server::ServerSettings settings;
    // Port 0 lets the system pick a free port, so requests must ask server_->port() for it.
    settings.port = 0;
    auto started = http_server::HttpServer::start(settings, api::build_router(nullptr));
    ASSERT_TRUE(started.has_value()) << started.error().display();
    server_ = std::move(*started);
  }
  void TearDown() override {
    // The server goes first, because its handlers use the environment that the base fixture tears
    // down.
    server_.reset();
    MethodsTest::TearDown();
  }
  kestrin::test::HttpReply get(const std::string& project) {
    return kestrin::test::request(server_->port(), "GET",
                                  "/api/research-projects/" + project + "/dependencies");
  }
  std::unique_ptr<http_server::HttpServer> server_;
};

TEST_F(DependenciesRouteTest, DeclaredRequirementsWithTheLockedVersions) {
  // Neither p1 nor the shared environment is registered yet, so there is no list to fall back on.
  auto none = get("p1");
  EXPECT_EQ(none.status, 500);
  EXPECT_EQ(none.body, R"({"error":"Failed to read dependencies"})");

  const fs::path shared = register_env(
      "agentic-session-shared", metadata::EnvType::ResearchSession,
      app_ / "sessions" / "agentic-session-shared",
      "[project]\nname = \"r\"\ndependencies = [\"Pandas>=2\", \"flarn_embedded[x]==3.0.1\", "
      "\"missing\", \"Pandas>=2\"]\n");
  // p1 is still unregistered, so the shared environment answers for it and "dedicated" is false.
  // Without a uv.lock every version is null, and the repeated requirement is kept.
  auto unlocked = get("p1");
  EXPECT_EQ(unlocked.status, 200);
  EXPECT_EQ(unlocked.body,
            R"({"dependencies":[{"specifier":"Pandas>=2","installed_version":null},)"
            R"({"specifier":"flarn_embedded[x]==3.0.1","installed_version":null},)"
            R"({"specifier":"missing","installed_version":null},)"
            R"({"specifier":"Pandas>=2","installed_version":null}],"dedicated":false})");

  // Names are matched without regard to case or to "_" against "-", and after extras and version
  // bounds are cut off: "flarn_embedded[x]==3.0.1" finds "flarn-embedded". Of the two pandas
  // entries the later one wins, hence 2.2.3.
  test::write_text(shared / "uv.lock",
                   "version = 1\n[[package]]\nname = \"pandas\"\nversion = \"2.1.0\"\n"
                   "[[package]]\nname = \"flarn-embedded\"\nversion = \"3.0.1\"\n"
                   "[[package]]\nname = \"PANDAS\"\nversion = \"2.2.3\"\n");
  EXPECT_EQ(get("p1").body,
            R"({"dependencies":[{"specifier":"Pandas>=2","installed_version":"2.2.3"},)"
            R"({"specifier":"flarn_embedded[x]==3.0.1","installed_version":"3.0.1"},)"
            R"({"specifier":"missing","installed_version":null},)"
            R"({"specifier":"Pandas>=2","installed_version":"2.2.3"}],"dedicated":false})");

  // A registered project answers for itself, even with no dependencies key in its file.
  const fs::path own = register_env("p2", metadata::EnvType::ResearchProject,
                                    app_ / "projects" / "p2", "[project]\nname = \"p\"\n");
  EXPECT_EQ(get("p2").body, R"({"dependencies":[],"dedicated":true})");

  // A request waits for the project's dependency operation and sees what it left.
  auto lock = environments::project_dependency_lock("p2");
  std::unique_lock held(*lock);
  kestrin::test::HttpReply during;
  std::jthread request([&] { during = get("p2"); });
  // This gives the request time to reach the lock. Had it not waited, it would have read the file
  // before the change below and returned an empty list.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  test::write_text(own / "pyproject.toml", "[project]\nname = \"p\"\ndependencies = [\"six\"]\n");
  held.unlock();
  // The reply is written by the other thread, so it may be read only after the join.
  request.join();
  EXPECT_EQ(during.body,
            R"({"dependencies":[{"specifier":"six","installed_version":null}],"dedicated":true})");
  EXPECT_EQ(
      kestrin::test::request(server_->port(), "POST", "/api/research-projects/p2/dependencies")
          .status,
      405);
}

// The route in a running backend, while an agent's install holds the project's lock with a uv
// run that lasts until the test lets it end.
class DependenciesRouteWaitTest : public MethodsTest {
 protected:
  void SetUp() override {
    MethodsTest::SetUp();
    api::KestrinConfig config;
    // The backend uses the same data folder as the test, so environments registered by the test
    // and installs run from it are seen by the route.
    config.app_data_path = app_;
    config.http_port = 0;
    config.sidecar_path = sidecar_;
    config.resources_path = test::test_resources();
    config.keyring_path = root_ / "keyring.json";
    auto started = api::start_kestrin(config);
    ASSERT_TRUE(started.has_value()) << started.error().display();
    backend_ = std::move(*started);
  }
  void TearDown() override {
    // The backend must be gone before the folders it works in are torn down.
    backend_.reset();
    MethodsTest::TearDown();
  }
  kestrin::test::HttpReply get(std::string_view target) {
    return kestrin::test::request(backend_->http_port(), "GET", target);
  }
  std::unique_ptr<api::Backend> backend_;
};

TEST_F(DependenciesRouteWaitTest, RequestsWaitingForAnInstallLeaveTheServerAnswering) {
  register_env("agentic-session-shared", metadata::EnvType::ResearchSession,
               app_ / "sessions" / "agentic-session-shared", "[project]\nname = \"r\"\n");
  const fs::path own =
      register_env("p1", metadata::EnvType::ResearchProject, app_ / "projects" / "p1",
                   "[project]\nname = \"p\"\ndependencies = [\"numpy\"]\n");
  // With a .venv already there, the install needs only its sync, so one uv call is expected below.
  fs::create_directories(own / ".venv");
  const fs::path release = root_ / "release-uv";
  plan(json::array({{{"wait_for", release.string()}, {"lock", "version = 1\n"}}}));

  std::jthread install([&] {
    auto r = environments::execute_dependency_operation(
        ctx(), "p1", {environments::DependencyOperation::Kind::Install, {"six"}, {}});
    EXPECT_EQ(r.status, "success") << r.output;
  });
  // The install holds the lock once its uv sync has started.
  for (int i = 0; i < 500 && calls().empty(); ++i) {
    // At most 500 rounds of 10 ms, about five seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(calls().size(), 1u);

  // More waiting requests than the server has workers.
  constexpr int kWaiting = 24;
  std::vector<std::future<kestrin::test::HttpReply>> waiting;
  for (int i = 0; i < kWaiting; ++i) {
    // std::launch::async gives each request a thread of its own and starts it now; a deferred one
    // would not be sent until its result was asked for.
    waiting.push_back(std::async(std::launch::async,
                                 [&] { return get("/api/research-projects/p1/dependencies"); }));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (auto& w : waiting) {
    // A zero wait only polls: timeout means that no reply has come. This is the check that proves
    // the waiting, because the install edits the list before its sync, and a request that ignored
    // the lock would already return the final body.
    EXPECT_EQ(w.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  }

  // Routes that run on the workers still answer while those wait.
  auto probe = std::async(std::launch::async, [&] { return get("/api/settings"); });
  // The result is stored and not asserted at once. Returning here with uv still held would block
  // in the destructors of the futures and the install thread, which wait for their work to end.
  const bool answered = probe.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  test::write_text(release, "");  // whatever happened, let everything end
  ASSERT_TRUE(answered);
  EXPECT_EQ(probe.get().status, 200);
  EXPECT_EQ(get("/health").status, 200);

  install.join();
  // Each waiting request saw the list the install left.
  for (auto& w : waiting) {
    auto r = w.get();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"dependencies":[{"specifier":"numpy","installed_version":null},)"
                      R"({"specifier":"six","installed_version":null}],"dedicated":true})");
  }
}

TEST_F(DependenciesRouteWaitTest, AnUnreadableMetadataFileIsAnInternalError) {
  register_env("p1", metadata::EnvType::ResearchProject, app_ / "projects" / "p1",
               "[project]\nname = \"p\"\ndependencies = [\"numpy\"]\n");
  // The metadata is cut off in the middle of its JSON while the backend runs, so the request
  // itself meets the broken file. The reply differs from the "Failed to read dependencies" given
  // when no environment is registered.
  test::write_text(app_ / ".kestrin-metadata", R"({"environments":{"p1":)");
  auto r = get("/api/research-projects/p1/dependencies");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"error":"Internal error"})");
}

}  // namespace
}  // namespace kestrin::handlers
