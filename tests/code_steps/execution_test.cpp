// Artifact runs through the real uv and Python: the file with its epilogue, package markers, the
// result between the markers, the status and texts of the output row, credentials, thumbnails,
// the time limit and a stop.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "common/utf8.hpp"
#include "fixture.hpp"
#include "json/json.hpp"
#include "support/assert_ok.hpp"
#include "support/python_env.hpp"

namespace kestrin::artifacts::artifact_run {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::read_text;
using test::write_text;

// The fixture base supplies a project folder with its database rows, `pool_`, `settings_`,
// `request()` and `make_executor()`, so each test only varies the script, the settings or the
// request.
class ExecutionTest : public test::CodeStepsTest {};

// Calls two plain functions and starts no process, so path and marker rules can be checked without
// uv or a database.
TEST(ExecutionRules, ModuleNamesAndResultText) {
  // The name is built by putting `artifacts.` in front, dropping `.py` and turning either kind of
  // slash into a dot. An inner `.` segment vanishes, so `a/./b.py` and `a\b.py` give the same
  // module.
  EXPECT_EQ(artifact_module_name("analysis/load.py"), "artifacts.analysis.load");
  EXPECT_EQ(artifact_module_name("a\\b.py"), "artifacts.a.b");
  EXPECT_EQ(artifact_module_name("a/./b.py"), "artifacts.a.b");
  // A refused path gives no name rather than a repaired one. The extension must be lower-case
  // `.py` with a stem before it, and a leading `./` is refused although an inner `.` segment is
  // accepted above. Climbing, absolute, drive-letter and non-UTF-8 paths are refused too.
  for (const char* script : {"report.PY", "./x.py", "../x.py", "/x.py", "C:x.py", ".py", "x.txt",
                             "x", "a/..", "bad\xff.py"}) {
    EXPECT_EQ(artifact_module_name(script), std::nullopt) << script;
  }
  // Text between well-placed markers is trimmed and returned even though the exit code here is 1.
  // The exit code matters only when no such result is found.
  EXPECT_EQ(extract_result_text("a\n__RESULT_START__\n {\"x\":1} \n__RESULT_END__\n", 1),
            "{\"x\":1}");
  // The end marker before the start marker: the whole output, after a clean exit.
  EXPECT_EQ(extract_result_text("__RESULT_END__\n__RESULT_START__\n1\n", 0),
            R"({"type":"text","value":"__RESULT_END__\n__RESULT_START__\n1"})");
  // Markers with nothing between them hold no result, so the output is wrapped as text just as if
  // they were missing.
  EXPECT_EQ(extract_result_text("__RESULT_START____RESULT_END__", 0),
            R"({"type":"text","value":"__RESULT_START____RESULT_END__"})");
  // Blank output gives nothing even after a clean exit, so no empty text value is made up.
  EXPECT_EQ(extract_result_text("  \n", 0), std::nullopt);
  // Without markers, a non-zero exit gives nothing; the same text with exit code 0 would have been
  // wrapped as text.
  EXPECT_EQ(extract_result_text("oops", 2), std::nullopt);
}

TEST_F(ExecutionTest, RunsAsAModuleWithPackageMarkersAndStoresTheRow) {
  // Written before the run, so that a run which rewrote existing package markers would lose the
  // `KEEP` line checked below.
  write_text(project_dir_ / "artifacts" / "analysis" / "__init__.py", "KEEP = 1\n");
  // The key must equal what the fixture's `credential_scope` makes of the project id: `p-1a`
  // becomes `PROJECT_P_1A`. It has to be set before `make_executor()`, which copies the
  // credentials into the executor.
  credentials_ = {{"PROJECT_" +
                       [&] {
                         std::string s;
                         for (char c : project_)
                           s += c == '-' ? '_' : static_cast<char>(std::toupper(c));
                         return s;
                       }(),
                   R"({"api_key": "k-123"})"}};
  auto exec = make_executor(settings_);
  auto out = exec->execute_artifact(*pool_, request("analysis/load.py", R"(import sys
from utils.get_credential_util import get_credential
print("hello from", __name__)
def display():
    return {"_display_type": "stats", "stats": [["key", get_credential("api_key")], ["n", 1 + 2]]}
)"));
  ASSERT_OK(out);
  EXPECT_EQ(out->exit_code, 0);
  EXPECT_EQ(out->output.status, "success");
  // An exact comparison, which also proves that the `hello from` line printed before the markers
  // stays out of the result. `_display_type` comes back as `type`, and `1 + 2` as the number 3.
  EXPECT_EQ(out->output.output_snapshot, R"({"stats":[["key","k-123"],["n",3]],"type":"stats"})");
  EXPECT_EQ(out->output.summary, "Stats:\n  key: k-123\n  n: 3");
  EXPECT_EQ(out->output.content_type, "result_execute_python");
  EXPECT_EQ(out->thumbnail, std::nullopt);
  // A marker that exists keeps its content; the package root's is the utilities package's.
  EXPECT_EQ(read_text(project_dir_ / "artifacts" / "analysis" / "__init__.py"), "KEEP = 1\n");
  EXPECT_EQ(read_text(project_dir_ / "artifacts" / "__init__.py"), "");
  EXPECT_TRUE(fs::exists(project_dir_ / "utils" / "display_util.py"));
  std::string file = read_text(project_dir_ / "artifacts" / "analysis" / "load.py");
  // These two searches pin the epilogue byte for byte, line endings included: its heading is
  // followed by a plain line feed, while the line printing the start marker ends in a carriage
  // return and a line feed.
  EXPECT_NE(file.find("\n\n# --- Execute display() ---\n\"\"\"Serializes"), std::string::npos);
  EXPECT_NE(file.find("print(\"__RESULT_START__\")\r\n"), std::string::npos);
  // Reads the status back by the returned id, so the row must be in the database and not only in
  // the returned value.
  EXPECT_EQ(text("SELECT status FROM project_artifact_outputs WHERE id = ?", {out->output.id}),
            "success");
}

struct RunCase {
  const char* name;
  std::string code;
  std::string status;
  int exit_code;
  std::optional<std::string> snapshot;      // exact, when set
  std::string snapshot_contains = {};       // otherwise: a part of it
  std::optional<std::string> summary = {};  // exact
};

class RunCases : public test::CodeStepsTest, public ::testing::WithParamInterface<RunCase> {};

TEST_P(RunCases, GiveTheStatusAndTexts) {
  const RunCase& c = GetParam();
  auto req = request("case.py", c.code);
  // A summary handed in with the request lets the checks tell a replaced summary from a kept one:
  // successful runs write their own, failed runs keep this text.
  req.summary = "given summary";
  auto out = make_executor(settings_)->execute_artifact(*pool_, req);
  ASSERT_OK(out);
  EXPECT_EQ(out->output.status, c.status);
  EXPECT_EQ(out->exit_code, c.exit_code);
  // An unset optional never equals a string, so an unset snapshot falls through both comparisons
  // to the search in the last branch.
  if (c.snapshot == "<none>") {
    EXPECT_EQ(out->output.output_snapshot, std::nullopt);
  } else if (c.snapshot) {
    EXPECT_EQ(out->output.output_snapshot, c.snapshot);
  } else {
    ASSERT_TRUE(out->output.output_snapshot.has_value());
    EXPECT_NE(out->output.output_snapshot->find(c.snapshot_contains), std::string::npos)
        << *out->output.output_snapshot;
  }
  if (c.summary) {
    EXPECT_EQ(out->output.summary, c.summary);
  }
  // Holds for each failing case, so the rows in the table need not repeat it.
  if (c.status == "error") {
    EXPECT_EQ(out->output.summary, "given summary");
    EXPECT_EQ(out->output.thumbnails_json, std::nullopt);
  }
}

// Status and exit code are independent: an exception inside `display()` gives an error with exit
// code 0, one at the top level gives exit code 1, and an exit code of 3 makes an error of a run
// that did print a result. `os._exit` flushes no Python buffers, so the cases using it also need
// the run to pass `print` output on at once. With the end marker printed first, the whole output
// becomes a JSON text value, hence the escaped `\\n` in the expected part.
INSTANTIATE_TEST_SUITE_P(
    Scripts, RunCases,
    ::testing::Values(
        RunCase{"no_display", "x = 1\nprint('side output')\n", "success", 0,
                R"({"stats":[["Status","Module loaded successfully"]],"type":"stats"})", "",
                "Stats:\n  Status: Module loaded successfully"},
        RunCase{"display_raises", "def display():\n    return 1 / 0\n", "error", 0, std::nullopt,
                "ZeroDivisionError"},
        RunCase{"top_level_raises", "raise ValueError('bad input')\n", "error", 1, std::nullopt,
                "ValueError: bad input"},
        RunCase{"exits_before_the_epilogue", "import os\nprint('hello')\nos._exit(0)\n", "success",
                0, R"({"type":"text","value":"hello"})", "", "Result: hello"},
        RunCase{"silent_exit", "import os\nos._exit(0)\n", "success", 0, "<none>", "", "Result: "},
        RunCase{"end_marker_first", "print('__RESULT_END__')\ndef display():\n    return 7\n",
                "success", 0, std::nullopt, "__RESULT_END__\\n__RESULT_START__"},
        RunCase{"non_zero_exit_with_a_result",
                "import atexit, os\natexit.register(lambda: os._exit(3))\n"
                "def display():\n    return 'the value'\n",
                "error", 3, "the value"},
        RunCase{"long_traceback", "def display():\n    raise ValueError('x' * 200000)\n", "error",
                0, std::nullopt, "xxx\n…[truncated]"}),
    [](const auto& info) { return std::string(info.param.name); });

// `é` takes two bytes in UTF-8, so a limit counted in bytes would fail here. The notice adds 13
// characters to the 100,000 kept, which makes 100,013.
TEST_F(ExecutionTest, ATracebackIsCutAtOneHundredThousandCharacters) {
  auto out = make_executor(settings_)->execute_artifact(
      *pool_, request("t.py", "def display():\n    raise ValueError('é' * 150000)\n"));
  ASSERT_OK(out);
  ASSERT_TRUE(out->output.output_snapshot.has_value());
  const std::string& s = *out->output.output_snapshot;
  EXPECT_TRUE(s.ends_with("\n…[truncated]"));
  EXPECT_EQ(utf8::count(s), 100'000u + utf8::count("\n…[truncated]"));
}

TEST_F(ExecutionTest, FiguresGiveTheFirstDarkThumbnail) {
  auto out = make_executor(settings_)->execute_artifact(*pool_, request("fig.py", R"(
import vexora.figures as vf
def display():
    return [vf.Figure(data=[{"type": "bar", "y": [1, 2]}]),
            vf.Figure(data=[{"type": "scatter", "y": [3]}], layout={"title": "Second"})]
)"));
  ASSERT_OK(out);
  ASSERT_EQ(out->output.status, "success");
  ASSERT_TRUE(out->thumbnail.has_value());
  auto snapshot = json::parse(*out->output.output_snapshot);
  // The run's thumbnail must be that of the first list item, while `thumbnails_json` holds one
  // entry for each of the two figures.
  EXPECT_EQ(*out->thumbnail, snapshot["items"][0]["thumbnail"]);
  auto thumbs = json::parse(*out->output.thumbnails_json);
  ASSERT_EQ(thumbs.size(), 2u);
  EXPECT_TRUE(out->output.summary->starts_with(
      "List with 2 items:\n  [0]: Vexora figure with 1 trace(s), types: [bar]\n"));
}

// The thumbnails wait for the image exporter as long as the runs are set to, however slowly a
// busy machine draws; a drawing slower than that gives no thumbnail, and the run goes on without.
TEST_F(ExecutionTest, ThumbnailsWaitForTheImageExporterAsLongAsTheSettingsSay) {
  struct Case {
    const char* name;
    std::chrono::seconds wait;
    bool thumbnail;
  };
  // The delay of three seconds lies between the two waits, so the outcome depends on the setting
  // and not on the machine's speed. Both cases must end in `success`, since a missing thumbnail is
  // no failure.
  for (const Case& c : {Case{"shorter than a drawing", std::chrono::seconds(1), false},
                        Case{"longer than a drawing", std::chrono::seconds(100), true}}) {
    SCOPED_TRACE(c.name);
    auto settings = settings_;
    settings.thumbnail_wait = c.wait;
    // Every drawing of the exporter takes three seconds at least.
    auto out = make_executor(settings)->execute_artifact(*pool_, request("fig.py", R"(
import time
import pictrel._render as render
import vexora.figures as vf
_draw = render.draw
def _slow_draw(*args, **kwargs):
    time.sleep(3)
    return _draw(*args, **kwargs)
render.draw = _slow_draw
def display():
    return vf.Figure(data=[{"type": "bar", "y": [1, 2]}])
)"));
    ASSERT_OK(out);
    EXPECT_EQ(out->output.status, "success");
    EXPECT_EQ(out->thumbnail.has_value(), c.thumbnail);
  }
}

TEST_F(ExecutionTest, AnUnknownEnvironmentFailsTheOperation) {
  auto req = request("x.py", "print(1)\n");
  // No metadata was registered under this id, so the call returns an error value instead of an
  // output with status `error`, as a failing script gives.
  req.project_id = "not-registered";
  auto out = make_executor(settings_)->execute_artifact(*pool_, req);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind, ArtifactRunError::Kind::EnvironmentNotFound);
  EXPECT_EQ(out.error().display(), "Environment not found for project: not-registered");
}

TEST_F(ExecutionTest, ARunPastItsTimeLimitEndsWithItsWholeGroup) {
  auto settings = settings_;
  settings.timeout = std::chrono::seconds(2);
  const fs::path pids = dir_ / "pids";
  // The script starts a child and notes its pid before it sleeps. Dumping the path as JSON yields
  // a quoted, escaped literal that Python reads too. CPython closes the unnamed file as soon as
  // the statement ends, so the pid is on disk before the long sleep.
  auto out = make_executor(settings)->execute_artifact(
      *pool_, request("slow.py",
                      "import os, subprocess, time\n"
                      "child = subprocess.Popen(['sleep', '300'])\n"
                      "open(" +
                          json(pids.string()).dump() +
                          ", 'w').write(f'{child.pid}\\n')\n"
                          "time.sleep(300)\n"));
  ASSERT_OK(out);
  EXPECT_EQ(out->output.status, "error");
  // -1 stands in for an exit code here, and `timed_out` tells this end apart from a stop, which
  // reports -1 as well.
  EXPECT_EQ(out->exit_code, -1);
  EXPECT_TRUE(out->timed_out);
  EXPECT_EQ(out->output.output_snapshot, "Execution timed out after 2 seconds.");
  pid_t child = std::stoi(read_text(pids));
  // Signal 0 delivers nothing and only asks whether the process exists. A killed process still
  // counts until it is reaped, so the loop allows 500 waits of 10 ms, about five seconds.
  for (int i = 0; i < 500 && ::kill(child, 0) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(::kill(child, 0), 0) << "the run's grandchild outlived the time-out";
}

TEST_F(ExecutionTest, AStopEndsTheRunAndTheRowSaysSo) {
  const fs::path started = dir_ / "started";
  std::stop_source stop;
  // Waits for the script's own sign of life, so the stop hits a running script and not its start.
  // After about 30 seconds it asks for the stop anyway, which keeps a script that never starts
  // from blocking the test. The thread is declared after `started` and `stop`, so it is joined
  // before they are destroyed.
  std::jthread stopper([&] {
    for (int i = 0; i < 3000 && !fs::exists(started); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop.request_stop();
  });
  auto out = make_executor(settings_)->execute_artifact(
      *pool_,
      request("wait.py", "import time\nopen(" + json(started.string()).dump() +
                             ", 'w').write('x')\ntime.sleep(300)\n"),
      stop.get_token());
  ASSERT_OK(out);
  EXPECT_TRUE(out->stopped);
  EXPECT_EQ(out->exit_code, -1);
  EXPECT_EQ(out->output.output_snapshot,
            "Execution stopped: the session was stopped before the run finished.");
}

}  // namespace
}  // namespace kestrin::artifacts::artifact_run
