#include "preflight/runtime_checks.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fakes/fake_http_server.hpp"
#include "preflight_fixture.hpp"

namespace vexora_studio::preflight_checks {
namespace {

namespace fs = std::filesystem;
using kestrin::fakes::FakeHttpServer;
using kestrin::fakes::FakeReply;
using kestrin::test::write_text;
using Status = CheckStatus;

using PythonBinaryCheck = PreflightTest;

// An absent interpreter is no failure here, because it is expected to be unpacked later. The
// OpenSSL check treats the same state as failed.
TEST_F(PythonBinaryCheck, MissingInterpreterPassesAsNotYetExtracted) {
  EXPECT_EQ(check_python_binary(app_, processes()),
            (PreflightCheckResult{"python_binary", Status::Passed,
                                  "Python will be extracted on startup"}));
}

TEST_F(PythonBinaryCheck, BuiltRuntimeRunsInIsolatedMode) {
  link_runtime();
  auto r = check_python_binary(app_, processes());
  EXPECT_EQ(r.status, Status::Passed);
  // Only the major version is pinned, so the built runtime can move to another 3.x release without
  // touching this test.
  EXPECT_TRUE(r.message.starts_with("Python is working (Python 3.")) << r.message;
}

TEST_F(PythonBinaryCheck, DiagnosesWhatKeepsTheInterpreterFromRunning) {
  // The first two fields answer the "--version" call; out, err and exit answer the isolated-mode
  // call that follows.
  struct Case {
    std::string version_out;
    int version_exit;
    std::string out, err;
    int exit;
    Status status;
    std::string message;
  };
  // A failing version call does not fail the check, it only shortens the name to "Python". "NOT
  // OK" still passes while "hello" fails, so the output is searched for "OK" and not compared
  // whole. The first encodings row also mentions "DLL" and is still reported as an encodings
  // problem, which fixes the order of the diagnoses. The last row, with "dll" in lower case, gets
  // the general message.
  const Case cases[] = {
      {"Python 3.11.9\n", 0, "OK\n", "", 0, Status::Passed, "Python is working (Python 3.11.9)"},
      {"", 1, "OK\n", "", 0, Status::Passed, "Python is working (Python)"},
      {"Python 3.11.9\n", 0, "NOT OK\n", "", 0, Status::Passed,
       "Python is working (Python 3.11.9)"},
      {"Python 3.11.9\n", 0, "hello\n", "", 0, Status::Failed, "Python isolated mode test failed"},
      {"Python 3.11.9\n", 0, "", "Fatal Python error: no codec search functions registered (DLL)",
       1, Status::Failed, "Python encodings module is missing or corrupted"},
      {"Python 3.11.9\n", 0, "", "init: failed to get the Python codec of the filesystem", 1,
       Status::Failed, "Python encodings module is missing or corrupted"},
      {"Python 3.11.9\n", 0, "", "error while loading shared libraries: libpython3.11.so", 127,
       Status::Failed, "Python is missing required DLL/library files"},
      {"Python 3.11.9\n", 0, "", "Traceback: dll missing", 1, Status::Failed,
       "Python cannot run in isolated mode"},
  };
  for (const Case& c : cases) {
    // Names the failing row by its scripted text, since the rows have no name of their own.
    SCOPED_TRACE(c.err + c.out);
    fake_interpreter(c.version_out, c.version_exit, c.out, c.err, c.exit);
    EXPECT_EQ(check_python_binary(app_, processes()),
              (PreflightCheckResult{"python_binary", c.status, c.message}));
  }
}

TEST_F(PythonBinaryCheck, InterpreterThatCannotBeStarted) {
  // Mode 0644 leaves out the execute permission, so the file exists but cannot be started. That
  // must give a different message from an absent interpreter.
  write_script(python_interpreter_path(app_), "not a program", 0644);
  EXPECT_EQ(check_python_binary(app_, processes()).message, "Cannot execute Python binary");
}

using UvBinaryCheck = PreflightTest;

TEST_F(UvBinaryCheck, SyncOfTheTestProjectPasses) {
  // A test folder left by an earlier run must not get in the way, and it has to be gone after this
  // one.
  write_text(preflight_test_dir(app_) / "leftover", "from an interrupted run");
  // The first entry answers the version call, the empty one lets the sync succeed without output.
  plan(nlohmann::json::array(
      {{{"stdout", "uv 0.9.9 (abc 2025-01-01)\n"}}, nlohmann::json::object()}));
  EXPECT_EQ(check_uv_binary(sidecar_, app_, settings_, processes()),
            (PreflightCheckResult{"uv_binary", Status::Passed,
                                  "UV can create environments and install packages "
                                  "(uv 0.9.9 (abc 2025-01-01))"}));
  auto c = calls();
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(argv_of(c[0]), std::vector<std::string>{"--version"});
  auto sync = argv_of(c[1]);
  ASSERT_FALSE(sync.empty());
  EXPECT_EQ(sync[0], "sync");
  // Only the subcommand and the last two arguments are pinned; the options between them may change
  // freely.
  EXPECT_EQ(sync[sync.size() - 2], "--directory");
  EXPECT_EQ(sync.back(), preflight_test_dir(app_).string());
  EXPECT_FALSE(fs::exists(preflight_test_dir(app_)));
}

TEST_F(UvBinaryCheck, VersionWithoutOutputNamesUv) {
  // Both calls succeed without printing anything, so the message falls back to the plain name
  // "uv".
  plan(nlohmann::json::array({nlohmann::json::object(), nlohmann::json::object()}));
  EXPECT_EQ(check_uv_binary(sidecar_, app_, settings_, processes()).message,
            "UV can create environments and install packages (uv)");
}

TEST_F(UvBinaryCheck, FailuresBeforeTheSync) {
  // The four parts of this test stop the check at successive stages: no binary, a binary that
  // cannot start, a failing version call, and a test folder that cannot be made.
  EXPECT_EQ(check_uv_binary(root_ / "no-sidecars", app_, settings_, processes()),
            (PreflightCheckResult{"uv_binary", Status::Failed, "UV binary not found"}));

  write_script(root_ / "broken" / "uv", "not a program", 0644);
  EXPECT_EQ(check_uv_binary(root_ / "broken", app_, settings_, processes()).message,
            "Cannot execute UV binary");

  plan(nlohmann::json::array({{{"exit", 2}}}));
  EXPECT_EQ(check_uv_binary(sidecar_, app_, settings_, processes()).message, "UV command failed");

  // The version call has to succeed again, otherwise the check would stop there and never try to
  // create the folder.
  reset_fake();
  // A regular file in place of the application folder makes creating anything beneath it fail.
  write_text(root_ / "not-a-folder", "");
  EXPECT_EQ(check_uv_binary(sidecar_, root_ / "not-a-folder", settings_, processes()).message,
            "Cannot create test directory");
}

TEST_F(UvBinaryCheck, FailedSyncRemovesTheTestFolder) {
  // The version call succeeds and the sync fails. The two further failing entries keep a repeated
  // sync from succeeding by default.
  plan(nlohmann::json::array({{{"stdout", "uv 0.9.9\n"}},
                              {{"exit", 1}, {"stderr", "No solution found"}},
                              {{"exit", 1}},
                              {{"exit", 1}}}));
  EXPECT_EQ(check_uv_binary(sidecar_, app_, settings_, processes()),
            (PreflightCheckResult{"uv_binary", Status::Failed,
                                  "UV cannot create environments or install packages"}));
  EXPECT_FALSE(fs::exists(preflight_test_dir(app_)));
}

TEST_F(UvBinaryCheck, SyncPastTheTimeOutFailsWhileUvGoesOn) {
  settings_.uv_sync_timeout = std::chrono::milliseconds(300);
  const fs::path release = root_ / "release";
  plan(nlohmann::json::array({{{"stdout", "uv 0.9.9\n"}}, {{"wait_for", release.string()}}}));
  EXPECT_EQ(check_uv_binary(sidecar_, app_, settings_, processes()),
            (PreflightCheckResult{"uv_binary", Status::Failed, "UV operation timed out"}));
  // The folder is removed even though the process using it has not ended.
  EXPECT_FALSE(fs::exists(preflight_test_dir(app_)));
  EXPECT_EQ(children_.live_count(), 1u) << "the late sync is left running";
  // Lets the held uv finish. Without this the teardown would wait for the child count to reach
  // zero and then fail.
  write_text(release, "");
}

using OpenSslCheck = PreflightTest;

TEST_F(OpenSslCheck, NeedsTheInterpreter) {
  EXPECT_EQ(check_openssl_support(app_, settings_, processes()),
            (PreflightCheckResult{"openssl_support", Status::Failed,
                                  "Python not available to test OpenSSL"}));
}

TEST_F(OpenSslCheck, HttpsThroughTheBuiltRuntime) {
  link_runtime();
  FakeHttpServer index;
  index.set_default_reply(FakeReply::with_body(200, "<html></html>"));
  settings_.index_url = index.base_url() + "/";
  const fs::path no_libs = root_ / "no-libs";
  fs::create_directories(no_libs);

  // The first folder is empty, so passing "using system DLLs" shows that the search goes on to the
  // later entries.
  settings_.library_dirs = {no_libs, "/usr/lib/x86_64-linux-gnu", "/lib/x86_64-linux-gnu"};
  auto with_system = check_openssl_support(app_, settings_, processes());
  EXPECT_EQ(with_system.status, Status::Passed);
  EXPECT_TRUE(with_system.message.starts_with("OpenSSL working (using system DLLs, OpenSSL "))
      << with_system.message;
  // The number of requests is left open; what matters is that the script really contacted the
  // configured address.
  ASSERT_GE(index.request_count(), 1u);
  EXPECT_EQ(index.requests()[0].target, "/");

  // With no usable library folder the check still passes, and the message loses its mention of
  // system libraries.
  settings_.library_dirs = {no_libs};
  auto without = check_openssl_support(app_, settings_, processes());
  EXPECT_EQ(without.status, Status::Passed);
  EXPECT_TRUE(without.message.starts_with("OpenSSL working (OpenSSL ")) << without.message;

  // The ssl module still loads, but a 404 reply is not accepted as a working connection.
  index.set_default_reply(FakeReply::with_body(404, ""));
  EXPECT_EQ(check_openssl_support(app_, settings_, processes()),
            (PreflightCheckResult{"openssl_support", Status::Failed,
                                  "Python SSL module loads but HTTPS connections fail"}));
}

// The address is data: quotes in it cannot turn the script into one that reports success.
TEST_F(OpenSslCheck, AddressCannotChangeTheScript) {
  link_runtime();
  FakeHttpServer index;
  index.set_default_reply(FakeReply::with_body(404, ""));
  // Were this pasted into a quoted literal, the first quote would end the address, the conditional
  // would pick the print of the success marker over the request, and # would drop the rest of the
  // line. The 404 reply rules out an honest success, so a pass could only come from a changed
  // script.
  settings_.index_url = index.base_url() + "/x', timeout=5) if False else print('HTTPS_OK') #";
  EXPECT_EQ(check_openssl_support(app_, settings_, processes()).message,
            "Python SSL module loads but HTTPS connections fail");
}

TEST_F(OpenSslCheck, DiagnosesAFailingSslImport) {
  // The Applink text gets its own diagnosis, while the import error after it gets the general one.
  // The last case never starts, so there is no error text to look at and a third message is used.
  fake_interpreter("", 0, "", "OPENSSL_Uplink(0x1,08): no OPENSSL_Applink", 1);
  EXPECT_EQ(check_openssl_support(app_, settings_, processes()).message,
            "OpenSSL initialization error (OPENSSL_Applink)");
  fake_interpreter("", 0, "", "ModuleNotFoundError: No module named _ssl", 1);
  EXPECT_EQ(check_openssl_support(app_, settings_, processes()).message,
            "Python ssl module cannot be imported");
  write_script(python_interpreter_path(app_), "not a program", 0644);
  EXPECT_EQ(check_openssl_support(app_, settings_, processes()).message,
            "Cannot test Python SSL functionality");
}

}  // namespace
}  // namespace vexora_studio::preflight_checks
