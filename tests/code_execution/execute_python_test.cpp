/*
 * Runs execute_python in a real environment and checks both kinds of answer: a script that ran,
 * whatever its exit code, gives its code and outputs, while a request that cannot be run gives a
 * Status. The cases also fix an order: the environment is looked up first, the paths are checked
 * next, and only then does anything start. The fixture registers "proj" and holds the child
 * registry and the gate that the calls share.
 */
#include "handlers/execute_python.hpp"

#include <gtest/gtest.h>

#include "common/logging.hpp"
#include "runner_fixture.hpp"

namespace kestrin::handlers::execute_python {
namespace {

class ExecutePythonTest : public test::RunnerTest {
 protected:
  // The path goes in unchecked, so a test can name a file outside the application data folder. The
  // module and the working folder stay at their defaults unless a test sets them.
  ExecutePythonRequest request(const std::filesystem::path& script) {
    ExecutePythonRequest r;
    r.project_id = "proj";
    r.script_path = script.string();
    return r;
  }
};

TEST_F(ExecutePythonTest, AFailingScriptIsAnsweredNormallyInItsOwnFolder) {
  auto s =
      script("scripts/run.py",
             "import os, sys\nprint(os.getcwd())\nprint(os.environ['GIVEN'], file=sys.stderr)\n"
             "sys.exit(1)\n");
  ExecutePythonRequest r = request(s);
  r.env_vars = {{"GIVEN", "yes"}};
  r.env_type = 99;  // has no effect
  auto out = execute_python(children_, python_runs_, r);
  ASSERT_TRUE(out.has_value()) << out.error().message;
  EXPECT_EQ(out->exit_code, 1);
  // No working folder was given, so the script's own is used. os.getcwd() reports the resolved
  // path, hence canonical() in case the temporary folder is reached through a link.
  EXPECT_EQ(out->stdout_text, std::filesystem::canonical(s.parent_path()).string() + "\n");
  EXPECT_EQ(out->stderr_text, "yes\n");
  EXPECT_FALSE(out->error.has_value());
}

TEST_F(ExecutePythonTest, AModuleRunsWhileTheScriptPathIsStillChecked) {
  script("pkg/__init__.py", "");
  script("pkg/main.py", "print('module ran')\n");
  // The path names the package folder, which could not run as intended by itself; the module is
  // what runs.
  ExecutePythonRequest r = request(env_ / "pkg");
  r.module_spec = "pkg.main";
  // Python's -m looks in the current folder, so "pkg" is found only from the folder above it.
  r.working_dir = env_.string();
  auto out = execute_python(children_, python_runs_, r);
  ASSERT_TRUE(out.has_value()) << out.error().message;
  EXPECT_EQ(out->stdout_text, "module ran\n");
}

TEST_F(ExecutePythonTest, PathsOutsideTheApplicationDataFolderAreRefusedBeforeAnythingRuns) {
  const auto marker = root_ / "ran";
  // All the scripts share this body, so one look for the marker at the end covers every case.
  const std::string body = "open('" + marker.string() + "', 'w').write('x')\n";
  const auto outside = root_ / "outside.py";
  test::write_text(outside, body);
  // A sibling whose name only begins with the folder's name.
  const auto sibling = root_ / "app data-old" / "s.py";
  test::write_text(sibling, body);
  const auto link = app_ / "link.py";
  // The link itself lies inside the folder, so only a check of the resolved path can refuse it.
  std::filesystem::create_symlink(outside, link);
  const auto inside = script("inside.py", body);

  struct Case {
    const char* name;
    std::filesystem::path script;
    std::optional<std::string> working_dir;
    StatusCode code;
    const char* message_start;
  };
  // Only the start of each message is compared, since the rest may hold paths that change from run
  // to run.
  const Case cases[] = {
      {"outside", outside, std::nullopt, StatusCode::PermissionDenied,
       "Script path must be within app data folder. Script: \""},
      {"sibling", sibling, std::nullopt, StatusCode::PermissionDenied,
       "Script path must be within"},
      {"link out", link, std::nullopt, StatusCode::PermissionDenied, "Script path must be within"},
      {"working folder out", inside, root_.string(), StatusCode::PermissionDenied,
       "working_dir must be within app data folder. Dir: \""},
      {"working folder missing", inside, (app_ / "none").string(), StatusCode::InvalidArgument,
       "Failed to resolve working_dir path: "},
      {"script missing", app_ / "none.py", std::nullopt, StatusCode::NotFound,
       "Python script not found: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExecutePythonRequest r = request(c.script);
    r.working_dir = c.working_dir;
    auto out = execute_python(children_, python_runs_, r);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().code, c.code);
    EXPECT_TRUE(out.error().message.starts_with(c.message_start)) << out.error().message;
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(ExecutePythonTest, EnvironmentLookupComesFirst) {
  log::CaptureSink logs;
  // The script is missing and outside the folder as well, so an answer about the environment
  // proves that its lookup came before both path checks.
  ExecutePythonRequest r = request(root_ / "missing.py");
  r.project_id = "unknown";
  r.request_id = "abc";
  auto out = execute_python(children_, python_runs_, r);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), Status::not_found("Environment not found for project: unknown"));
  for (const auto& rec : logs.records()) {
    if (rec.target == "kestrin::handlers::execute_python") {
      EXPECT_TRUE(rec.message.starts_with("[abc] "));
    }
  }

  // A session resolves to the shared environment, which is not there yet.
  register_env("sess", metadata::EnvType::ResearchSession, app_ / "sessions" / "sess", "");
  r.project_id = "sess";
  out = execute_python(children_, python_runs_, r);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(),
            Status::internal("Shared session venv 'agentic-session-shared' is not ready"));
}

TEST(QuotedPath, EscapesBackslashesAndQuotes) {
  // The 8 characters of the path gain three backslashes, for two quotes and one backslash, and two
  // enclosing quotes: 13 in all.
  EXPECT_EQ(quoted_path("/a \"b\"\\c"), "\"/a \\\"b\\\"\\\\c\"");
}

}  // namespace
}  // namespace kestrin::handlers::execute_python
