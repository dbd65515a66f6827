#include <gtest/gtest.h>

#include "deploy/ast_scan.hpp"
#include "deploy/credentials_scan.hpp"
#include "deploy/import_trace.hpp"
#include "package_fixture.hpp"

namespace kestrin::deploy {
namespace {

namespace fs = std::filesystem;
using test::write_text;

class Scan : public test::PackageTest {
 protected:
  ScanContext scan() { return {children_, python_runs_, stop_.get_token()}; }
  // A project tree below the temporary folder, resolved as the builder resolves it.
  fs::path tree() {
    const fs::path root = fs::canonical(tmp_) / "project";
    fs::create_directories(root);
    return root;
  }
  // No scan script is left behind in the temporary folder.
  void expect_no_script_left() {
    for (const auto& name : temp_entries()) {
      EXPECT_FALSE(name.starts_with("deploy_ast_scan_")) << name;
    }
  }
};

TEST_F(Scan, TraceFollowsLocalImportsOnly) {
  make_project_env("p1");
  const fs::path r = tree();
  write_text(r / "artifacts" / "__init__.py", "");
  // From a package: a submodule is reached, a name that is no file is not.
  write_text(r / "artifacts" / "main.py",
             "from artifacts import loaders, plot_fn\n"
             "import pandas\n"
             "def later():\n"
             "    import artifacts.jobs.run\n"
             "try:\n"
             "    from artifacts.a import b\n"
             "except ImportError:\n"
             "    pass\n"
             "import artifacts.broken\n"
             "import pkg\n"
             "import top\n");
  write_text(r / "artifacts" / "loaders.py", "");
  write_text(r / "artifacts" / "scratch.py", "import artifacts.loaders\n");
  // Level 1 with a module: artifacts.jobs.scheduler.scheduler_thread.
  write_text(r / "artifacts" / "jobs" / "run.py", "from .scheduler import scheduler_thread\n");
  write_text(r / "artifacts" / "jobs" / "scheduler" / "scheduler_thread.py", "");
  // Level 2 from the dots alone in artifacts/a/b.py anchors at artifacts.
  write_text(r / "artifacts" / "a" / "b.py", "from .. import x\n");
  write_text(r / "artifacts" / "x.py", "");
  // A file that does not parse stays in the result; its imports are not followed.
  write_text(r / "artifacts" / "broken.py", "import artifacts.never\ndef f(:\n");
  write_text(r / "artifacts" / "never.py", "");
  // A module file wins over a package of the same name.
  write_text(r / "pkg.py", "");
  write_text(r / "pkg" / "__init__.py", "");
  // Level 3 in a top-level file anchors at the root.
  write_text(r / "top.py", "from ... import y\n");
  write_text(r / "y.py", "");

  auto traced = trace_local_modules(scan(), "p1", r / "artifacts" / "main.py", r);
  ASSERT_OK(traced);
  TracedModules expected;
  for (const char* f :
       {"artifacts/__init__.py", "artifacts/main.py", "artifacts/loaders.py",
        "artifacts/jobs/run.py", "artifacts/jobs/scheduler/scheduler_thread.py", "artifacts/a/b.py",
        "artifacts/x.py", "artifacts/broken.py", "pkg.py", "top.py", "y.py"}) {
    expected.insert(r / f);
  }
  EXPECT_EQ(*traced, expected);
  expect_no_script_left();
}

TEST_F(Scan, CredentialsAreTheLiteralKeysOfBareCalls) {
  make_project_env("p1");
  const fs::path p = tree();
  write_text(p / "app.py",
             "from utils import get_credential\n"
             "url = get_credential(\"DB_URL\")\n"
             "again = get_credential(\"DB_URL\", \"fallback\")\n"
             "key = \"NOT_SEEN\"\n"
             "get_credential(key)\n"
             "get_credential(name=\"KEYWORD_ONLY\")\n"
             "client.get_credential(\"ATTRIBUTE\")\n");
  write_text(p / "artifacts" / "deep" / "mod.py",
             "def f():\n    return get_credential('API_TOKEN')\n");
  write_text(p / "artifacts" / "bad.py", "get_credential('IN_BROKEN'\n");
  write_text(p / "notes.txt", "get_credential('TEXT_FILE')\n");
  auto keys = scan_referenced_credentials(scan(), "p1", p);
  ASSERT_OK(keys);
  EXPECT_EQ(*keys, (std::set<std::string>{"API_TOKEN", "DB_URL"}));
  expect_no_script_left();
}

// Another local user can write into the shared temporary folder (and the package folder is the
// scan's working folder): a module left in either is never what the scan imports.
TEST_F(Scan, APlantedModuleBesideTheScanIsNeverImported) {
  make_project_env("p1");
  const fs::path p = tree();
  const fs::path marker = root_ / "planted-module-ran";
  const std::string planted =
      "open('" + marker.string() + "'" + ", 'w').write('ran')\nraise SystemExit(3)\n";
  for (const char* name : {"typing.py", "json.py", "ast.py"}) {
    write_text(tmp_ / name, planted);
    write_text(p / name, planted);
  }
  write_text(p / "app.py", "x = get_credential('PLANTED_CHECK')\n");
  auto keys = scan_referenced_credentials(scan(), "p1", p);
  ASSERT_OK(keys);
  EXPECT_EQ(*keys, (std::set<std::string>{"PLANTED_CHECK"}));
  EXPECT_FALSE(fs::exists(marker));
  expect_no_script_left();
}

TEST_F(Scan, FailuresCarryTheirTexts) {
  make_project_env("p1");
  const fs::path r = tree();

  auto no_env = run_deploy_ast_scan(scan(), "unknown", r, "trace", {"a", "b"});
  ASSERT_FALSE(no_env.has_value());
  EXPECT_EQ(no_env.error(),
            "Could not resolve a venv for project 'unknown' to run deploy_ast_scan.py in");

  auto usage = run_deploy_ast_scan(scan(), "p1", r, "trace", {"only-one"});
  ASSERT_FALSE(usage.has_value());
  EXPECT_TRUE(usage.error().starts_with("deploy_ast_scan.py trace exited with code 2: "))
      << usage.error();
  EXPECT_TRUE(
      usage.error().ends_with("Usage: deploy_ast_scan.py trace <entry_file> <search_root_dir>\n"))
      << usage.error();

  auto missing =
      run_deploy_ast_scan(scan(), "p1", r, "trace", {(r / "nope.py").string(), r.string()});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(),
            "deploy_ast_scan.py trace exited with code 1: [deploy_ast_scan] "
            "Entry file not found: " +
                (r / "nope.py").string() + "\n");

  ScanContext hurried = scan();
  hurried.time_limit = std::chrono::milliseconds(1);
  auto late = run_deploy_ast_scan(hurried, "p1", r, "credentials", {r.string()});
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error(), "deploy_ast_scan.py subprocess timed out after 1ms");
  expect_no_script_left();
}

}  // namespace
}  // namespace kestrin::deploy
