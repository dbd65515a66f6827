/*
 * A real uv builds one shared Python environment, and the tests then check its packages, its
 * bytecode, the warm-up, recovery from a failed creation, and a project's own environment. The
 * suite setup prepares a single fixture object and keeps the outcome of the creation, which the
 * setup of each test checks before its body runs. Tests reach the prepared folder, context and run
 * slots through static helpers, because their own fixture objects are not prepared. The app data
 * path is global state: one test moves it, and the next setup puts it back.
 */
#include <gtest/gtest.h>

#include "common/logging.hpp"
#include "environments/project_dependencies.hpp"
#include "environments/shared_session_venv.hpp"
#include "environments/templates.hpp"
#include "support/python_env.hpp"
#include "uv_commands/python_runner.hpp"

namespace kestrin::environments {
namespace {

namespace fs = std::filesystem;
using Op = DependencyOperation;

// One application data folder for the whole suite: the shared environment is made once.
class IndexTest : public test::PythonEnvTest {
 protected:
  // The object made here never runs as a test; it only owns what the suite shares. The log capture
  // must exist before the creation starts, so that a failure can print every record and not just
  // the final error.
  static void SetUpTestSuite() {
    suite_ = new IndexTest();
    suite_->prepare(Uv::Real);
    log::CaptureSink logs;
    created_ = ensure_shared_session_venv(suite_->ctx(), false);
    if (!created_) {
      for (const auto& r : logs.records()) std::fprintf(stderr, "%s\n", r.message.c_str());
    }
  }
  static void TearDownTestSuite() {
    // The qualified call is needed because this class overrides TearDown with an empty body. A
    // plain call would skip the real cleanup.
    suite_->PythonEnvTest::TearDown();
    delete suite_;
    suite_ = nullptr;
  }
  // A fatal failure here makes GoogleTest skip the test body, so no test works on an environment
  // that was not made. The path is set each time because an earlier test may have changed it.
  void SetUp() override {
    ASSERT_TRUE(created_.has_value()) << created_.error().message;
    set_app_data_path(suite_->app_.string());
  }
  // The suite's folder and slots stay until the last test is done.
  void TearDown() override {}
  // TestBody is pure virtual in GoogleTest, so without this definition the suite setup could not
  // construct the class.
  void TestBody() override {}

  static uv_commands::UvContext suite_ctx() { return suite_->ctx(); }
  static CountingGate& suite_python_runs() { return suite_->python_runs_; }
  static fs::path app() { return suite_->app_; }
  static fs::path shared() { return app() / "sessions" / "agentic-session-shared"; }

  // Only a run that yields no output counts as a failure here. A non-zero exit code is handed back
  // for the caller to judge, which the removal test relies on when an import must fail. Each call
  // overwrites the last probe.py in that environment.
  static uv_commands::PythonRunOutput run_in(const fs::path& env, const std::string& code) {
    fs::path script = env / "probe.py";
    test::write_text(script, code);
    uv_commands::PythonRun r;
    r.env_dir = env.string();
    r.script_path = script;
    r.working_dir = env;
    auto out = uv_commands::run_python(r, suite_->children_, suite_->python_runs_);
    EXPECT_TRUE(out.has_value()) << out.error().display();
    return out.value_or(uv_commands::PythonRunOutput{});
  }

  // An environment's site-packages folder and the tag of its interpreter's compiled files
  // ("cpython-311" for .venv/lib/python3.11).
  struct SitePackages {
    fs::path folder;
    std::string tag;
  };
  // For "python3.11" the dots are erased to give "python311", and dropping the first six
  // characters leaves "311", hence "cpython-311". The folder still uses the undotted-free original
  // name from the entry. Without a matching entry both fields are empty.
  static SitePackages site_packages(const fs::path& env) {
    for (const auto& e : fs::directory_iterator(env / ".venv" / "lib")) {
      std::string version = e.path().filename().string();
      if (!version.starts_with("python")) continue;
      std::erase(version, '.');
      return {e.path() / "site-packages", "cpython-" + version.substr(6)};
    }
    return {};
  }
  // For six.py and the tag "cpython-311" this looks for __pycache__/six.cpython-311.pyc beside the
  // source. Only its existence is checked, not whether it is current.
  static bool compiled(const fs::path& py, const std::string& tag) {
    return fs::exists(py.parent_path() / "__pycache__" / (py.stem().string() + "." + tag + ".pyc"));
  }
  // The Python files below `folder` without their compiled file.
  static std::vector<std::string> uncompiled(const fs::path& folder, const std::string& tag) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
      if (e.path().extension() == ".py" && !compiled(e.path(), tag)) out.push_back(e.path());
    }
    return out;
  }

  static inline IndexTest* suite_ = nullptr;
  // A default std::expected<void, Status> holds success, so only the assignment in the suite setup
  // can make this report a failure.
  static inline std::expected<void, Status> created_;
};

TEST_F(IndexTest, TheSharedEnvironmentIsMadeFromTheResearchTemplateAndRuns) {
  auto entry = metadata::read_env_metadata().environments.at("agentic-session-shared");
  EXPECT_EQ(entry.path, shared().string());
  EXPECT_EQ(entry.env_type, metadata::EnvType::ResearchSession);
  // The expected text is rendered by the same function with the test resources folder, so the
  // check covers which template and find-links folder were used, not the template's wording.
  EXPECT_EQ(test::read_text(shared() / "pyproject.toml"),
            render_pyproject(metadata::EnvType::ResearchSession,
                             (test::test_resources() / "resources").string()));
  EXPECT_TRUE(fs::exists(shared() / "uv.lock"));
  EXPECT_TRUE(metadata::read_env_metadata().kestrin.ssl_strategy.has_value());

  auto out = run_in(shared(),
                    "import pandas, flarn, vexora\n"
                    "print(pandas.DataFrame({'a': [1, 2]})['a'].sum(), flarn.__version__)\n");
  EXPECT_EQ(out.exit_code, 0) << out.stderr_text;
  EXPECT_EQ(out.stdout_text, "3 4.4.0\n");

  // The dependencies listing reads the versions uv locked.
  auto deps = read_dependency_lock_versions("some-project");
  ASSERT_TRUE(deps.has_value()) << deps.error().message;
  EXPECT_FALSE(deps->dedicated);
  ASSERT_EQ(deps->dependencies.size(), 22u);
  for (const auto& d : deps->dependencies)
    EXPECT_TRUE(d.installed_version.has_value()) << d.specifier;
}

TEST_F(IndexTest, TheSharedEnvironmentsLibrariesAreCompiledWhenItIsMade) {
  // A run compiles only the modules it imports (where Python may write at all), so a whole
  // site-packages folder with bytecode was compiled by the creation.
  auto site = site_packages(shared());
  ASSERT_FALSE(site.folder.empty());
  // Guards against an empty pass: a folder without Python files would also have nothing
  // uncompiled.
  ASSERT_TRUE(fs::exists(site.folder / "pandas" / "__init__.py"));
  auto missing = uncompiled(site.folder, site.tag);
  // The streamed message is evaluated only when the expectation fails, so front() is not called on
  // an empty vector.
  EXPECT_TRUE(missing.empty()) << missing.size() << " files, such as " << missing.front();
}

TEST_F(IndexTest, TheWarmUpRendersThroughTheInstalledPackages) {
  log::CaptureSink logs;
  // An empty result means there is no failure to report. The log line is checked as well, since it
  // shows that the warm-up ran to its end, and the script it leaves in the environment's folder
  // must be gone afterwards.
  EXPECT_FALSE(run_pictrel_warmup(suite_ctx(), suite_python_runs(), false).has_value());
  EXPECT_TRUE(logs.contains("Pictrel warmup completed successfully"));
  EXPECT_FALSE(fs::exists(shared() / "_pictrel_warmup.py"));
}

// An earlier start wrote the shared environment's file with a find-links folder that names
// nothing (a relative one, which uv reads against the environment's folder), and its creation
// failed. The next start, with the right folder, writes the file afresh, keeping the package the
// user had added, and makes the environment.
TEST_F(IndexTest, ASharedEnvironmentMadeWithAWrongFindLinksFolderHealsAtTheNextStart) {
  const fs::path data = app().parent_path() / "second app data";
  fs::create_directories(data);
  // Linking the tests' shared cache lets this second data folder reuse packages already fetched.
  fs::create_directory_symlink(test::shared_uv_cache(), data / "uv-cache");
  set_app_data_path(data.string());
  ASSERT_TRUE(metadata::initialize_metadata(data).has_value());
  // The suite's tests after this one find its slots as they were.
  struct Restore {
    ~Restore() { utils::set_global_resources_path(test::test_resources().string()); }
  } restore;
  const fs::path folder = data / "sessions" / "agentic-session-shared";
  const std::string added = "flarn-ag-grid";
  test::write_text(
      folder / "pyproject.toml",
      render_pyproject(metadata::EnvType::ResearchSession, "build/resources/resources", {added}));

  utils::set_global_resources_path("build/resources");
  auto failed = ensure_shared_session_venv(suite_ctx(), false);
  ASSERT_FALSE(failed.has_value());
  // The resources path was given as a relative one, yet the message names it in full, resolved
  // against the working directory of the test process.
  EXPECT_EQ(failed.error().message,
            "Failed to create the shared session environment: uv could not read the find-links "
            "folder " +
                (fs::current_path() / "build" / "resources" / "resources").string() +
                ": No such file or directory (os error 2)");
  // A failed creation must leave no registry entry, or a later start could take the environment
  // for a finished one.
  EXPECT_FALSE(metadata::read_env_metadata().environments.contains("agentic-session-shared"));

  utils::set_global_resources_path(test::test_resources().string());
  log::CaptureSink logs;
  // Nothing recreates the environment between the failure and this call, so the warm-up itself has
  // to make it before rendering.
  auto reported = run_pictrel_warmup(suite_ctx(), suite_python_runs(), false);
  EXPECT_FALSE(reported.has_value()) << reported->message;
  EXPECT_TRUE(metadata::read_env_metadata().environments.contains("agentic-session-shared"));
  // Equality with a fresh rendering proves two things at once: the wrong find-links folder is
  // gone, and the added package was kept.
  EXPECT_EQ(test::read_text(folder / "pyproject.toml"),
            render_pyproject(metadata::EnvType::ResearchSession,
                             (test::test_resources() / "resources").string(), {added}));
  EXPECT_FALSE(fs::exists(folder / kSharedEnvFailureMarker));
  auto out = run_in(folder, "import flarn_ag_grid, pandas\nprint('ok')\n");
  EXPECT_EQ(out.stdout_text, "ok\n") << out.stderr_text;
  EXPECT_TRUE(logs.contains("Pictrel warmup completed successfully"));
}

// No environment is made for the project beforehand, so the install has to create and register it.
// The later steps build on that one: listing, a refused removal, a real removal, and a last look
// at the shared file.
TEST_F(IndexTest, TheAgentInstallsAndRemovesInTheProjectsOwnEnvironment) {
  const std::string project = "proj-1";
  auto installed = execute_dependency_operation(suite_ctx(), project,
                                                Op{Op::Kind::Install, {"six==1.17.0"}, {}});
  ASSERT_EQ(installed.status, "success") << installed.output;
  auto entry = metadata::read_env_metadata().environments.at(project);
  EXPECT_EQ(entry.env_type, metadata::EnvType::ResearchProject);
  const fs::path own = app() / "projects" / project;
  EXPECT_EQ(entry.path, own.string());
  // The install's sync compiled what it added, before anything imported it.
  auto site = site_packages(own);
  ASSERT_TRUE(fs::exists(site.folder / "six.py"));
  EXPECT_TRUE(compiled(site.folder / "six.py", site.tag));
  // Only six was requested, but pandas is imported too, which shows that the new environment also
  // carries the research packages.
  EXPECT_EQ(run_in(own, "import six, pandas\nprint(six.__version__)\n").stdout_text, "1.17.0\n");

  auto listed = execute_dependency_operation(suite_ctx(), project, Op{Op::Kind::List, {}, {}});
  EXPECT_EQ(listed.promoted, true);
  auto deps = read_dependency_lock_versions(project);
  ASSERT_TRUE(deps.has_value());
  EXPECT_TRUE(deps->dedicated);
  auto six = std::find_if(deps->dependencies.begin(), deps->dependencies.end(),
                          [](const auto& d) { return d.specifier == "six==1.17.0"; });
  // Must be fatal, because the next line dereferences the iterator.
  ASSERT_NE(six, deps->dependencies.end());
  EXPECT_EQ(six->installed_version, "1.17.0");

  auto refused =
      execute_dependency_operation(suite_ctx(), project, Op{Op::Kind::Remove, {"vexora"}, {}});
  // This test did not install vexora, and asking to remove it gives an error, unlike the removal
  // of six that follows.
  EXPECT_EQ(refused.status, "error");
  auto removed =
      execute_dependency_operation(suite_ctx(), project, Op{Op::Kind::Remove, {"SIX"}, {}});
  ASSERT_EQ(removed.status, "success") << removed.output;
  auto gone = run_in(own, "import six\n");
  EXPECT_NE(gone.exit_code, 0);
  // The shared environment's file was only read.
  EXPECT_EQ(test::read_text(shared() / "pyproject.toml").find("six"), std::string::npos);
}

}  // namespace
}  // namespace kestrin::environments
