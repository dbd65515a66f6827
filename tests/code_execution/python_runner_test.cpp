/*
 * Drives run_python with real processes, from the wait at the gate to the end of the child. A run
 * that ends by itself gives an output with its exit code, zero or not; a time-out, a stop or a
 * failed start gives an error of its own kind. Scripts that must be caught while running write
 * their process ids to a file, which tells the test that they have started and lets it check
 * afterwards that they are gone. Tests about places make a gate of their own, so that its counts
 * speak of their runs alone.
 */
#include "uv_commands/python_runner.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <sstream>

#include "runner_fixture.hpp"
#include "support/eventually.hpp"

namespace kestrin::uv_commands {
namespace {

using namespace std::chrono_literals;

class PythonRunnerTest : public test::RunnerTest {
 protected:
  // Interpreter, script and working folder all come from the fixture's environment; the arguments,
  // module, time-out and additions keep their defaults.
  PythonRun run_of(const std::filesystem::path& script) {
    PythonRun r;
    r.env_dir = env_.string();
    r.script_path = script;
    r.working_dir = env_;
    return r;
  }
};

TEST_F(PythonRunnerTest, ExitCodeAndBothOutputsComeBackWhateverTheCode) {
  // The script flushes before it writes raw bytes, because print() goes through a text layer above
  // sys.stdout.buffer and would otherwise come out after them.
  auto s =
      script("fail.py",
             "import sys\nprint('to out', sys.argv[1:])\nprint('to err', file=sys.stderr)\n"
             "sys.stdout.flush()\nsys.stdout.buffer.write(b'bad \\xff\\xfe end')\nsys.exit(3)\n");
  PythonRun r = run_of(s);
  // "b c" must arrive as one argument, which it would not if a shell split the command line.
  r.args = {"a", "b c"};
  auto out = run_python(r, children_, python_runs_);
  ASSERT_TRUE(out.has_value()) << out.error().display();
  EXPECT_EQ(out->exit_code, 3);
  // Neither \xff nor \xfe is valid UTF-8, so each becomes one U+FFFD, the three bytes EF BF BD.
  EXPECT_EQ(out->stdout_text, "to out ['a', 'b c']\nbad \xEF\xBF\xBD\xEF\xBF\xBD end");
  EXPECT_EQ(out->stderr_text, "to err\n");
}

TEST_F(PythonRunnerTest, ModulesAdditionsAndTheEnvironmentsInterpreter) {
  test::write_text(root_ / "extra" / "helper_mod.py",
                   "import os, sys\nprint(sys.prefix)\nprint(os.environ.get('MY_VAR'))\n"
                   "print(os.getcwd())\n");
  // This file is never made: with a module set, the script path plays no part in the command.
  PythonRun r = run_of(env_ / "not-used.py");
  r.module = "helper_mod";
  // The uv command clears PYTHONPATH; an addition of the caller puts it back.
  r.env_additions = {{"PYTHONPATH", (root_ / "extra").string()}, {"MY_VAR", "42"}};
  // The working folder differs from the environment's, so the .venv prefix printed below must come
  // from env_dir.
  r.working_dir = root_;
  auto out = run_python(r, children_, python_runs_);
  ASSERT_TRUE(out.has_value()) << out.error().display();
  ASSERT_EQ(out->exit_code, 0) << out->stderr_text;
  EXPECT_EQ(out->stdout_text, (env_ / ".venv").string() + "\n42\n" +
                                  std::filesystem::canonical(root_).string() + "\n");
  // With no arguments set, the module's name is last and "-m" stands just before it, so no script
  // path follows.
  EXPECT_EQ(python_run_command(r).args.back(), "helper_mod");
  EXPECT_EQ(python_run_command(r).args.end()[-2], "-m");
}

TEST_F(PythonRunnerTest, ATimeOutEndsTheWholeGroup) {
  const auto pids_file = root_ / "pids";
  PythonRun r = run_of(script("sleep.py", sleeper(pids_file, false)));
  // Long enough for uv and Python to start and write both ids; a shorter time could end the run
  // before there is anything to check.
  r.timeout = 5s;
  auto out = run_python(r, children_, python_runs_);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind, PythonRunError::Kind::TimedOut);
  EXPECT_EQ(out.error().display(), "Python execution timed out after 5 seconds");
  auto pids = wait_for_pids(pids_file, 2);
  ASSERT_EQ(pids.size(), 2u) << "the script never started";
  // The second id is the "sleep" that the script started. It would live on for 300 seconds if only
  // the script were ended.
  for (pid_t p : pids) EXPECT_TRUE(gone(p)) << p;
}

TEST_F(PythonRunnerTest, AStopEndsTheRunEvenWhenThePythonIgnoresSigterm) {
  for (bool ignore : {false, true}) {
    SCOPED_TRACE(ignore ? "ignores SIGTERM" : "plain");
    const auto pids_file = root_ / (ignore ? "pids-ignoring" : "pids");
    PythonRun r = run_of(script("sleep.py", sleeper(pids_file, ignore)));
    std::stop_source stop;
    std::vector<pid_t> pids;
    // The stop waits for both ids, so it meets a running script. In the ignoring case SIGTERM is
    // already ignored by then, as the script does that before it writes the file.
    std::jthread stopper([&] {
      pids = wait_for_pids(pids_file, 2);
      stop.request_stop();
    });
    auto out =
        run_python(r, children_, python_runs_, stop.get_token(), RunnerLimits{.grace = 200ms});
    // The other thread fills pids, so it must have ended before they are read here.
    stopper.join();
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind, PythonRunError::Kind::Stopped);
    ASSERT_EQ(pids.size(), 2u);
    // An ignored signal stays ignored across exec, so in that case the child ignores SIGTERM as
    // well and the group ends only by the kill after the 200 ms grace.
    for (pid_t p : pids) EXPECT_TRUE(gone(p)) << p;
  }
}

// A process that leaves the run's group (a new session) and keeps writing to the output it
// inherited is reached by no end of the group; reading its output must not keep the run, and its
// place at the gate, from ending.
TEST_F(PythonRunnerTest, AProcessThatLeftTheGroupAndKeepsWritingHoldsNeitherTheRunNorItsPlace) {
  for (bool stopped : {true, false}) {
    SCOPED_TRACE(stopped ? "the run is stopped" : "the run ends by itself");
    const auto pids_file = root_ / (stopped ? "pids-stopped" : "pids-ended");
    // A writer on each output, which it fills as fast as it can.
    PythonRun r = run_of(script(
        "spam.py",
        "import os, subprocess, sys, time\n"
        "spam = [subprocess.Popen(['setsid', 'yes', 'spam'], stdout=out)\n"
        "        for out in (sys.stdout, sys.stderr)]\n"
        "with open('pids.tmp', 'w') as f:\n"
        "    f.write(' '.join(str(p) for p in [os.getpid()] + [s.pid for s in spam]))\n"
        "os.replace('pids.tmp', '" +
            pids_file.string() + "')\n" + (stopped ? "time.sleep(300)\n" : "time.sleep(0.5)\n")));
    // With a single place, holding() at the end tells whether this very run gave it back.
    CountingGate gate(1);
    std::stop_source stop;
    // The optional is empty until the run returns; the expected inside it is the run's own result.
    std::optional<std::expected<PythonRunOutput, PythonRunError>> out;
    std::atomic<bool> done = false;
    // The run has its own thread so that a run that never ends fails the test after 60 seconds and
    // does not hang it.
    std::jthread runner([&] {
      out = run_python(r, children_, gate, stop.get_token(),
                       RunnerLimits{.output_limit = 1u << 20, .grace = 200ms});
      done = true;
    });
    // The script's id comes first, then those of the two writers. setsid replaces itself with
    // "yes", so the ids that Popen gives are the writers' own.
    auto pids = wait_for_pids(pids_file, 3);
    if (stopped) stop.request_stop();
    const bool ended = test::eventually([&] { return done.load(); }, 60s);
    // However it went, the writers go, so that a run still reading them can end.
    for (size_t i = 1; i < pids.size(); ++i) ::kill(pids[i], SIGKILL);
    runner.join();
    ASSERT_EQ(pids.size(), 3u) << "the script never started";
    EXPECT_TRUE(ended) << "the run still read the output of a process outside its group";
    ASSERT_TRUE(out.has_value());
    if (stopped) {
      ASSERT_FALSE(out->has_value());
      EXPECT_EQ(out->error().kind, PythonRunError::Kind::Stopped);
    } else {
      ASSERT_TRUE(out->has_value()) << out->error().display();
      // The script itself ended well, so writers it left behind do not turn the run into an error.
      EXPECT_EQ((*out)->exit_code, 0);
    }
    EXPECT_EQ(gate.holding(), 0u);
    EXPECT_TRUE(gone(pids[0]));
  }
}

TEST_F(PythonRunnerTest, AMissingWorkingFolderOrProgramIsAnIoError) {
  PythonRun r = run_of(script("ok.py", "print(1)\n"));
  r.working_dir = root_ / "nowhere";
  auto out = run_python(r, children_, python_runs_);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind, PythonRunError::Kind::Io);

  // This comes last because no run can start without the program.
  std::filesystem::remove(sidecar_ / "uv");
  out = run_python(run_of(env_ / "ok.py"), children_, python_runs_);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind, PythonRunError::Kind::Io);
}

// Runs past the gate's bound wait for a place, each starting as another ends; the time-out
// counts from the start of the child, not from the wait.
TEST_F(PythonRunnerTest, RunsBeyondTheBoundWaitTheirTurn) {
  const auto log = root_ / "intervals";
  PythonRun r = run_of(script("interval.py",
                              "import time\nstart = time.time()\ntime.sleep(1.5)\n"
                              "with open('" +
                                  log.string() +
                                  "', 'a') as f:\n"
                                  "    f.write(f'{start} {time.time()}\\n')\n"));
  // Shorter than the whole queue (three rounds of 1.5 s), longer than one run with room for a slow
  // start on a busy machine.
  r.timeout = 4s;
  // Declared before the threads, so that it outlives them even if the test leaves early. Five runs
  // with two places make rounds of 2, 2 and 1.
  CountingGate gate(2);
  std::vector<std::jthread> runs;
  std::atomic<int> succeeded = 0;
  for (int i = 0; i < 5; ++i) {
    runs.emplace_back([&] {
      auto out = run_python(r, children_, gate);
      if (out && out->exit_code == 0) ++succeeded;
    });
  }
  // Destroying the jthreads joins them, so the count and the log are final from here on.
  runs.clear();
  EXPECT_EQ(succeeded, 5);
  std::vector<std::pair<double, int>> edges;
  std::istringstream in(test::read_text(log));
  for (double start, end; in >> start >> end;) {
    edges.emplace_back(start, 1);
    edges.emplace_back(end, -1);
  }
  ASSERT_EQ(edges.size(), 10u);
  // At equal times -1 sorts before 1, so a run that starts at the moment another ends does not
  // count as overlapping it. Runs of 0 to 1.5, 0.1 to 1.6 and 1.5 to 3 give the sums 1, 2, 1, 2,
  // 1, 0.
  std::sort(edges.begin(), edges.end());
  int now = 0, peak = 0;
  for (const auto& [_, d] : edges) peak = std::max(peak, now += d);
  // Exactly 2: more would break the bound, and less would mean that the runs went one by one.
  EXPECT_EQ(peak, 2);
  EXPECT_EQ(gate.holding(), 0u);
}

TEST_F(PythonRunnerTest, AStopEndsTheWaitForAPlaceWithoutStartingAnything) {
  const auto marker = root_ / "ran";
  PythonRun r = run_of(script("mark.py", "open('" + marker.string() + "', 'w').write('x')\n"));
  CountingGate gate(1);
  std::optional<CountingGate::Pass> held = gate.try_enter();
  ASSERT_TRUE(held.has_value());
  std::stop_source stop;
  // The stop is sent only once the run is seen waiting. The thread's own token ends the loop if
  // the run returns without ever having waited.
  std::jthread stopper([&](std::stop_token done) {
    while (gate.waiting() == 0 && !done.stop_requested()) std::this_thread::sleep_for(5ms);
    stop.request_stop();
  });
  auto out = run_python(r, children_, gate, stop.get_token());
  stopper.request_stop();
  stopper.join();
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind, PythonRunError::Kind::Stopped);
  EXPECT_EQ(gate.waiting(), 0u);
  // Stopped at the gate, the run must not have started a child; the missing marker says the same
  // of the script.
  EXPECT_EQ(children_.live_count(), 0u);
  EXPECT_FALSE(std::filesystem::exists(marker));
  // The place it never took is still free for the next run once the holder leaves.
  held.reset();
  auto next = run_python(r, children_, gate);
  ASSERT_TRUE(next.has_value()) << next.error().display();
  EXPECT_TRUE(std::filesystem::exists(marker));
}

}  // namespace
}  // namespace kestrin::uv_commands
