// uv steps cut short, with the recording fake uv held at a known point: the mark each step
// leaves, what the next creation, sync, shared-environment ensure and code run do with it, which
// installed packages count as incomplete, code that waits for a step still running, the mark of
// a failed sync that changed nothing, and the mark that comes before an edit of the list.
#include "environments/interrupted_sync.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "common/logging.hpp"
#include "environments/create_env.hpp"
#include "environments/project_dependencies.hpp"
#include "environments/shared_session_venv.hpp"
#include "environments/sync_venv.hpp"
#include "fakes/fake_http_server.hpp"
#include "handlers/update_dependencies.hpp"
#include "support/eventually.hpp"
#include "support/python_env.hpp"

namespace kestrin::environments {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class InterruptedSyncTest : public test::PythonEnvTest {
 protected:
  void SetUp() override { prepare(Uv::Fake); }

  // Waits until the fake has been called `n` times.
  bool called(size_t n) {
    return test::eventually([&] { return calls().size() >= n; }, std::chrono::seconds(60));
  }
  std::vector<std::string> subcommands() {
    std::vector<std::string> out;
    for (const auto& c : calls()) out.push_back(c["argv"][0]);
    return out;
  }
  static std::string mark_of(const fs::path& folder) {
    return test::read_text(folder / kPendingUvStepMark);
  }
  // A finished environment as a metadata folder leaves it: a file of `bytes` bytes per entry.
  static void install(const fs::path& folder, const std::string& dist_info,
                      const std::vector<std::pair<std::string, size_t>>& files,
                      const std::string& record_extra = "") {
    const fs::path site = folder / ".venv" / "lib" / "python3.11" / "site-packages";
    std::string record;
    for (const auto& [path, size] : files) {
      test::write_text(site / path, std::string(size, 'x'));
      record += path + ",sha256=abc," + std::to_string(size) + "\n";
    }
    test::write_text(site / dist_info / "RECORD",
                     record + record_extra + dist_info + "/RECORD,,\n");
  }
  static fs::path site_of(const fs::path& folder) {
    return folder / ".venv" / "lib" / "python3.11" / "site-packages";
  }
};

// SIGTERM to the program stops its tasks, and so the uv they run: the step's mark stays, and
// the next creation redoes exactly what the cut left undone.
TEST_F(InterruptedSyncTest, ACutCreationLeavesItsMarkAndTheNextOneRedoesWhatWasHalfMade) {
  struct Case {
    const char* name;
    size_t held_call;  // 0: uv venv, 1: uv sync
    const char* mark;
    PendingUvStep pending;
    std::vector<std::string> next_calls;
  };
  for (const Case& c : {Case{"venv", 0, "create\n", PendingUvStep::Create, {"venv", "sync"}},
                        Case{"sync", 1, "sync\n", PendingUvStep::Sync, {"sync"}}}) {
    SCOPED_TRACE(c.name);
    reset_fake();
    const fs::path folder = app_ / "sessions" / c.name;
    const fs::path release = root_ / (std::string("release-") + c.name);
    json answers = json::array();
    for (size_t i = 0; i < c.held_call; ++i) answers.push_back(json::object());
    answers.push_back({{"wait_for", release.string()}});
    plan(answers);
    stop_ = std::stop_source{};
    std::expected<CreatedEnv, Status> cut;
    std::jthread creating(
        [&] { cut = create_env(ctx(), c.name, EnvType::ResearchSession, false); });
    ASSERT_TRUE(called(c.held_call + 1));
    // While uv runs, its mark is on disk, and it is not taken for a cut one.
    EXPECT_EQ(mark_of(folder), c.mark);
    EXPECT_EQ(interrupted_uv_step(folder), std::nullopt);
    if (c.held_call == 0) test::write_text(folder / ".venv" / "half-made", "");
    stop_.request_stop();
    creating.join();
    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(interrupted_uv_step(folder), c.pending);
    EXPECT_FALSE(registry().environments.contains(c.name));

    reset_fake();
    stop_ = std::stop_source{};
    ASSERT_TRUE(create_env(ctx(), c.name, EnvType::ResearchSession, false));
    EXPECT_EQ(subcommands(), c.next_calls);
    EXPECT_FALSE(fs::exists(folder / ".venv" / "half-made"));
    EXPECT_FALSE(fs::exists(folder / kPendingUvStepMark));
    EXPECT_EQ(interrupted_uv_step(folder), std::nullopt);
    EXPECT_TRUE(registry().environments.contains(c.name));
  }
}

TEST_F(InterruptedSyncTest, PackagesMissingFilesOfTheirRecordAreReinstalledByTheNextSync) {
  const fs::path folder = register_env("p1", EnvType::ResearchProject, app_ / "projects" / "p1",
                                       "[project]\nname = \"p\"\ndependencies = []\n");
  install(folder, "whole-1.0.dist-info", {{"whole/__init__.py", 3}, {"whole/core.py", 10}},
          // A path with a comma is quoted; a script lies beside the packages; a path out of
          // the environment is not looked at.
          "\"whole/odd,name.py\",sha256=abc,0\n../../../bin/whole-tool,,\n"
          "../../../../../elsewhere/gone.py,sha256=abc,4\n");
  test::write_text(site_of(folder) / "whole" / "odd,name.py", "");
  test::write_text(folder / ".venv" / "bin" / "whole-tool", "#!/bin/sh\n");
  install(folder, "gone_file-2.0.dist-info", {{"gone_file/__init__.py", 1}, {"gone_file/a.py", 1}});
  fs::remove(site_of(folder) / "gone_file" / "a.py");
  install(folder, "short-1.0.dist-info", {{"short.py", 50}});
  test::write_text(site_of(folder) / "short.py", "cut");
  install(folder, "norecord-1.0.dist-info", {{"norecord.py", 1}});
  fs::remove(site_of(folder) / "norecord-1.0.dist-info" / "RECORD");
  install(folder, "flarn-4.4.0+h1.dist-info", {{"flarn/__init__.py", 1}});
  fs::remove(site_of(folder) / "flarn" / "__init__.py");
  const std::vector<std::string> missing = {"flarn", "gone_file", "norecord"};
  const std::vector<std::string> also_resized = {"flarn", "gone_file", "norecord", "short"};
  EXPECT_EQ(incomplete_packages(folder), missing);
  EXPECT_EQ(incomplete_packages(folder, RecordCheck::Sizes), also_resized);

  // What each sync's uv was asked to reinstall.
  auto reinstalled = [&] {
    auto argv = argv_of(calls().back());
    std::vector<std::string> out;
    for (size_t i = 0; i + 1 < argv.size(); ++i) {
      if (argv[i] == "--reinstall-package") out.push_back(argv[i + 1]);
    }
    return out;
  };
  log::CaptureSink logs;
  ASSERT_TRUE(sync_venv(ctx(), "p1").has_value());
  // A file changed in place is kept by an ordinary sync.
  EXPECT_EQ(reinstalled(), missing);
  EXPECT_TRUE(
      logs.contains("Packages of environment p1 miss files that their RECORD lists and "
                    "are installed again: flarn, gone_file, norecord"));
  EXPECT_FALSE(fs::exists(folder / kPendingUvStepMark));

  // A sync that fails keeps the mark: the next start or run still knows, and the next sync
  // takes a file of another size for one that uv was copying when it was cut. The saved TLS
  // strategy's failure gets one more run under the next strategy, which fails as well.
  plan(json::array({json::object(), {{"exit", 2}}, {{"exit", 2}}}));
  ASSERT_FALSE(sync_venv(ctx(), "p1").has_value());
  EXPECT_EQ(interrupted_uv_step(folder), PendingUvStep::Sync);
  ASSERT_TRUE(sync_venv(ctx(), "p1").has_value());
  EXPECT_EQ(reinstalled(), also_resized);
  EXPECT_EQ(interrupted_uv_step(folder), std::nullopt);
}

TEST_F(InterruptedSyncTest, ASharedEnvironmentWhoseSyncWasCutIsSyncedAgainBeforeAnyoneUsesIt) {
  const std::string file =
      "[project]\nname = \"research-mode\"\ndependencies = [\"pandas\", \"my-own\"]\n";
  const fs::path folder = register_env(std::string(kSharedSessionEnvName), EnvType::ResearchSession,
                                       app_ / "sessions" / "agentic-session-shared", file);
  fs::create_directories(folder / ".venv");
  test::write_text(folder / kPendingUvStepMark, "sync\n");

  log::CaptureSink logs;
  ASSERT_TRUE(ensure_shared_session_venv(ctx(), false));
  EXPECT_EQ(subcommands(), std::vector<std::string>{"sync"});
  EXPECT_TRUE(logs.contains(
      "Refreshing shared session venv 'agentic-session-shared': its last uv step did not finish"));
  // The sync it redoes is the one that was cut, the user's own package included.
  EXPECT_EQ(test::read_text(folder / "pyproject.toml"), file);
  EXPECT_FALSE(fs::exists(folder / kPendingUvStepMark));
  ASSERT_TRUE(ensure_shared_session_venv(ctx(), false));
  EXPECT_EQ(calls().size(), 1u);

  // A sync running now is no cut one: users go on without waiting for it.
  const fs::path release = root_ / "release";
  plan(json::array({json::object(), {{"wait_for", release.string()}}}));
  std::jthread syncing([&] { EXPECT_TRUE(sync_venv(ctx(), std::string(kSharedSessionEnvName))); });
  ASSERT_TRUE(called(2));
  EXPECT_TRUE(ensure_shared_session_venv(ctx(), false));
  EXPECT_EQ(calls().size(), 2u);
  test::write_text(release, "");
}

TEST_F(InterruptedSyncTest, CodeAboutToRunFinishesTheCutSyncOfTheEnvironmentItRunsIn) {
  struct Case {
    const char* name;
    EnvType kind;
    bool own_marked;
    bool shared_marked;
    size_t syncs;
  };
  for (const Case& c : {Case{"own-cut", EnvType::ResearchProject, true, false, 1},
                        Case{"own-whole", EnvType::ResearchProject, false, true, 0},
                        // Its code runs in the shared environment: only that one's mark counts.
                        Case{"session", EnvType::ResearchSession, true, false, 0},
                        Case{"session-shared-cut", EnvType::ResearchSession, false, true, 1}}) {
    SCOPED_TRACE(c.name);
    reset_fake();
    const fs::path folder = register_env(c.name, c.kind, app_ / "projects" / c.name,
                                         "[project]\nname = \"p\"\ndependencies = []\n");
    const fs::path shared =
        register_env(std::string(kSharedSessionEnvName), EnvType::ResearchSession,
                     app_ / "sessions" / "agentic-session-shared",
                     "[project]\nname = \"research-mode\"\ndependencies = []\n");
    fs::create_directories(shared / ".venv");
    if (c.own_marked) test::write_text(folder / kPendingUvStepMark, "sync\n");
    if (c.shared_marked) test::write_text(shared / kPendingUvStepMark, "sync\n");
    const fs::path runs_in = c.kind == EnvType::ResearchSession ? shared : folder;
    ASSERT_TRUE(finish_cut_sync(ctx(), c.name, runs_in).has_value());
    EXPECT_EQ(calls().size(), c.syncs);
    EXPECT_EQ(interrupted_uv_step(runs_in), std::nullopt);
    fs::remove(folder / kPendingUvStepMark);
    fs::remove(shared / kPendingUvStepMark);
  }

  // It waits for an operation holding the project's lock, and a stop ends that wait.
  reset_fake();
  const fs::path folder = register_env("held", EnvType::ResearchProject, app_ / "projects" / "held",
                                       "[project]\nname = \"p\"\ndependencies = []\n");
  test::write_text(folder / kPendingUvStepMark, "sync\n");
  auto lock = wait_for_project_dependency_lock("held", {});
  ASSERT_TRUE(lock.has_value());
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop_.request_stop();
  });
  EXPECT_TRUE(finish_cut_sync(ctx(), "held", folder).has_value());
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(interrupted_uv_step(folder), PendingUvStep::Sync);
}

TEST_F(InterruptedSyncTest, CodeAboutToRunWaitsForAUvStepOfThisProcessInItsEnvironment) {
  const fs::path folder = register_env("busy", EnvType::ResearchProject, app_ / "projects" / "busy",
                                       "[project]\nname = \"p\"\ndependencies = []\n");
  fs::create_directories(folder / ".venv");
  log::CaptureSink logs;
  const std::string waiting =
      "A uv step is changing environment busy; the code waits for it to end before it runs";
  for (const bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "stopped" : "waited");
    reset_fake();
    logs.clear();
    register_env("busy", EnvType::ResearchProject, folder, "");
    const fs::path release = root_ / (stopped ? "release-stopped" : "release");
    plan(json::array({{{"wait_for", release.string()}}}));
    std::jthread syncing([&] { EXPECT_TRUE(sync_venv(ctx(), "busy")); });
    ASSERT_TRUE(called(1));
    // An install, or a redo of a cut sync: its uv is reinstalling what the code would import.
    std::stop_source run_stop;
    std::atomic<bool> ran = false;
    bool released_when_ran = false;
    std::jthread running([&] {
      EXPECT_TRUE(finish_cut_sync({children_, run_stop.get_token(), {}}, "busy", folder));
      released_when_ran = fs::exists(release);
      ran = true;
    });
    ASSERT_TRUE(test::eventually([&] { return ran || logs.contains(waiting); }));
    if (stopped) {
      run_stop.request_stop();
      running.join();
      EXPECT_FALSE(released_when_ran);
      test::write_text(release, "");
    } else {
      test::write_text(release, "");
      running.join();
      EXPECT_TRUE(released_when_ran);
    }
    syncing.join();
    // The step it waited for succeeded: nothing is synced again.
    EXPECT_EQ(calls().size(), 1u);
    EXPECT_FALSE(fs::exists(folder / kPendingUvStepMark));
  }
}

// A sync that uv refuses for its request before it changed anything leaves no mark; one that
// fails so for a cause that passes (uv's own texts for a full disk and a lost network, and a full
// disk met by a build it refused) leaves the edit's mark, so that the next run syncs again.
TEST_F(InterruptedSyncTest, ASyncThatFailedBeforeItChangedAnythingLeavesAMarkOnlyWhereItMayPass) {
  constexpr const char* kNoSolution = "No solution found when resolving dependencies";
  constexpr const char* kFullDisk =
      "error: failed to write to file `uv.lock`: No space left on device (os error 28)";
  constexpr const char* kNoNetwork =
      "error: Request failed after 3 retries\n  Caused by: Failed to fetch: "
      "`https://pypi.org/simple/six/`\n  Caused by: tcp connect error\n  Caused by: Connection "
      "refused (os error 111)";
  constexpr const char* kBuildOnFullDisk =
      "  x Failed to build `p @ file:///p`\n      OSError: [Errno 28] No space left on device";
  struct Case {
    const char* name;
    bool cut_before;  // a cut step's mark was there before the edit
    bool changes;     // uv installed something before it failed
    int exit;
    const char* stderr_text;
    const char* mark_after;  // none: no mark stays
  };
  for (const Case& c :
       {Case{"unchanged", false, false, 1, kNoSolution, nullptr},
        Case{"after-a-cut", true, false, 1, kNoSolution, "sync\n"},
        Case{"changed", false, true, 1, kNoSolution, "sync\n"},
        Case{"full-disk", false, false, 2, kFullDisk, "sync edit\n"},
        Case{"no-network", false, false, 2, kNoNetwork, "sync edit\n"},
        Case{"build-on-full-disk", false, false, 1, kBuildOnFullDisk, "sync edit\n"}}) {
    SCOPED_TRACE(c.name);
    reset_fake();
    const fs::path folder = register_env(c.name, EnvType::ResearchProject,
                                         app_ / "projects" / c.name,
                                         "[project]\nname = \"p\"\ndependencies = []\n");
    install(folder, "whole-1.0.dist-info", {{"whole/__init__.py", 3}});
    if (c.cut_before) test::write_text(folder / kPendingUvStepMark, "sync\n");
    // The edit of an install, then a sync that fails (under both TLS strategies).
    json failure = {{"exit", c.exit}, {"stderr", c.stderr_text}};
    if (c.changes) failure["touch"] = (site_of(folder) / "begun-1.0.dist-info" / "METADATA");
    plan(json::array({failure, failure}));
    ASSERT_TRUE(mark_sync_to_follow(c.name));
    EXPECT_EQ(mark_of(folder), c.cut_before ? "sync\n" : "sync edit\n");
    ASSERT_FALSE(sync_venv(ctx(), c.name));
    const size_t syncs = calls().size();
    const bool mark_stays = c.mark_after != nullptr;
    EXPECT_EQ(fs::exists(folder / kPendingUvStepMark), mark_stays);
    if (mark_stays) {
      EXPECT_EQ(mark_of(folder), c.mark_after);
    }

    // The next run syncs only where the environment may not be whole or the list is not yet
    // installed.
    plan(json::array());
    ASSERT_TRUE(finish_cut_sync(ctx(), c.name, folder));
    EXPECT_EQ(calls().size(), syncs + (mark_stays ? 1 : 0));
    EXPECT_FALSE(fs::exists(folder / kPendingUvStepMark));
  }
}

// A kill between the edit of the list and the sync's mark would leave a package listed and not
// installed, with nothing to tell the next start: the mark comes first. The sync's look for
// incomplete packages, between the two, is held on a RECORD that is a pipe no one writes yet.
TEST_F(InterruptedSyncTest, InstallRemoveAndUpdateMarkTheEnvironmentBeforeTheyEditItsList) {
  struct Case {
    const char* name;
    std::function<void()> edit;
    const char* listed;
  };
  using handlers::update_dependencies::UpdateDependenciesArg;
  for (const Case& c : {
           Case{"install",
                [&] {
                  EXPECT_EQ(execute_dependency_operation(
                                ctx(), "install", {DependencyOperation::Kind::Install, {"six"}, {}})
                                .status,
                            "success");
                },
                "\"old\", \"six\""},
           Case{"remove",
                [&] {
                  EXPECT_EQ(execute_dependency_operation(
                                ctx(), "remove", {DependencyOperation::Kind::Remove, {"old"}, {}})
                                .status,
                            "success");
                },
                "dependencies = []"},
           Case{"update",
                [&] {
                  auto updated = handlers::update_dependencies::update_dependencies(
                      ctx(), UpdateDependenciesArg{"update", "old\nsix\n"});
                  ASSERT_TRUE(updated);
                  EXPECT_FALSE(updated->error.has_value());
                },
                "\"old\", \"six\""},
       }) {
    SCOPED_TRACE(c.name);
    reset_fake();
    const fs::path folder = register_env(c.name, EnvType::ResearchProject,
                                         app_ / "projects" / c.name,
                                         "[project]\nname = \"p\"\ndependencies = [\"old\"]\n");
    const fs::path record = site_of(folder) / "held-1.0.dist-info" / "RECORD";
    fs::create_directories(record.parent_path());
    ASSERT_EQ(::mkfifo(record.c_str(), 0644), 0);
    std::jthread editing(c.edit);
    ASSERT_TRUE(test::eventually([&] {
      return test::read_text(folder / "pyproject.toml").find(c.listed) != std::string::npos;
    }));
    // Where a kill now would leave it.
    EXPECT_EQ(interrupted_uv_step(folder), PendingUvStep::Sync);
    const int writer = ::open(record.c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    // A whole RECORD, read through the pipe and then, by the sync's look after uv, as a file.
    const std::string whole = "held-1.0.dist-info/RECORD,,\n";
    ASSERT_EQ(::write(writer, whole.data(), whole.size()), static_cast<ssize_t>(whole.size()));
    test::write_text(record.parent_path() / "RECORD.file", whole);
    fs::rename(record.parent_path() / "RECORD.file", record);
    ::close(writer);
    editing.join();
    EXPECT_EQ(calls().size(), 1u);
    EXPECT_FALSE(fs::exists(folder / kPendingUvStepMark));
  }
}

// An install of a name that the package source does not have, its process killed between the
// edit of the list and the sync: the real uv of the next process fails before it changes
// anything, and that process tells the edit's mark from a cut step's by the mark alone, so the
// mark goes and later runs do not sync again.
class InterruptedRealSyncTest : public test::PythonEnvTest {
 protected:
  void SetUp() override { prepare(Uv::Real); }
};

TEST_F(InterruptedRealSyncTest, AnInstallKilledBeforeItsSyncOfAMissingNameLeavesNoCutBehind) {
  const fs::path folder = app_ / "projects" / "p1";
  fs::create_directories(folder);
  ASSERT_TRUE(make_env_as_product(folder, "p1", ""));
  register_env("p1", EnvType::ResearchProject, folder, "");
  // The tests' wheels are the only source: no package index is asked.
  const std::string listed = test::read_text(folder / "pyproject.toml") + "no-index = true\n";
  test::write_text(folder / "pyproject.toml", listed);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const bool marked = mark_sync_to_follow("p1").has_value();
    std::string edited = listed;
    const std::string empty = "dependencies = []";
    edited.replace(edited.find(empty), empty.size(),
                   "dependencies = [\"kestrin-no-such-package-zq\"]");
    test::write_text(folder / "pyproject.toml", edited);
    ::_exit(marked ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(interrupted_uv_step(folder), PendingUvStep::Sync);

  auto synced = sync_venv(ctx(), "p1");
  ASSERT_FALSE(synced);
  EXPECT_NE(synced.error().find("kestrin-no-such-package-zq"), std::string::npos) << synced.error();
  EXPECT_FALSE(fs::exists(folder / kPendingUvStepMark));
  EXPECT_EQ(interrupted_uv_step(folder), std::nullopt);
}

// A wheel of one module, as a package index serves it, and its sha256 digest in hex.
struct Wheel {
  std::string file_name;
  std::string bytes;
  std::string sha256;
};
Wheel one_module_wheel(const fs::path& dir, platform::ChildRegistry& children) {
  const std::string program = R"(
import base64, hashlib, io, sys, zipfile
files = {
    "kestrin_garble/__init__.py": b"VALUE = 7\n",
    "kestrin_garble-1.0.dist-info/METADATA":
        b"Metadata-Version: 2.1\nName: kestrin-garble\nVersion: 1.0\n",
    "kestrin_garble-1.0.dist-info/WHEEL":
        b"Wheel-Version: 1.0\nGenerator: test\nRoot-Is-Purelib: true\nTag: py3-none-any\n",
}
record = ""
for name, data in files.items():
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    record += f"{name},sha256={digest},{len(data)}\n"
files["kestrin_garble-1.0.dist-info/RECORD"] = (record + "kestrin_garble-1.0.dist-info/RECORD,,\n").encode()
with zipfile.ZipFile(sys.argv[1], "w") as z:
    for name, data in files.items():
        z.writestr(name, data)
with open(sys.argv[1], "rb") as f:
    print(hashlib.sha256(f.read()).hexdigest(), end="")
)";
  Wheel w;
  w.file_name = "kestrin_garble-1.0-py3-none-any.whl";
  platform::ProcessSpec spec;
  spec.argv = {"python3", "-c", program, (dir / w.file_name).string()};
  auto made = platform::run_process(spec, children);
  EXPECT_TRUE(made && made->succeeded());
  if (!made) return w;
  w.sha256 = made->out.bytes;
  w.bytes = test::read_text(dir / w.file_name);
  return w;
}

// A download that the package index garbles fails uv's sync with exit 1, as a cut transfer or a
// refused cache write does: a cause that may pass, so the mark of the install's edit stays, and
// the next run, with the index whole again, installs the package and drops the mark.
TEST_F(InterruptedRealSyncTest, ASyncWhoseDownloadFailedForACauseThatPassesIsFinishedByTheNextRun) {
  const Wheel wheel = one_module_wheel(root_, children_);
  ASSERT_FALSE(wheel.sha256.empty());
  std::string garbled = wheel.bytes;
  garbled[garbled.size() / 2] ^= 0x5a;
  std::atomic<bool> garble{true};
  fakes::FakeHttpServer index(
      [&](const fakes::RecordedRequest& r) -> std::optional<fakes::FakeReply> {
        if (r.target == "/simple/kestrin-garble/") {
          return fakes::FakeReply::with_body(200,
                                             "<html><body><a href=\"/files/" + wheel.file_name +
                                                 "#sha256=" + wheel.sha256 + "\">" +
                                                 wheel.file_name + "</a></body></html>",
                                             "text/html");
        }
        if (r.target == "/files/" + wheel.file_name) {
          return fakes::FakeReply::with_body(200, garble ? garbled : wheel.bytes,
                                             "application/octet-stream");
        }
        return fakes::FakeReply::with_body(404, "not here");
      });

  const fs::path folder = app_ / "projects" / "p1";
  fs::create_directories(folder);
  ASSERT_TRUE(make_env_as_product(folder, "p1", ""));
  register_env("p1", EnvType::ResearchProject, folder, "");
  std::string listed = test::read_text(folder / "pyproject.toml");
  const std::string empty = "dependencies = []";
  listed.replace(listed.find(empty), empty.size(), "dependencies = [\"kestrin-garble\"]");
  listed += "\n[[tool.uv.index]]\nurl = \"" + index.base_url() + "/simple\"\ndefault = true\n";
  ASSERT_TRUE(mark_sync_to_follow("p1"));
  test::write_text(folder / "pyproject.toml", listed);

  auto failed = sync_venv(ctx(), "p1");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("exit code: Some(1)"), std::string::npos) << failed.error();
  EXPECT_EQ(interrupted_uv_step(folder), PendingUvStep::Sync);

  garble = false;
  ASSERT_TRUE(finish_cut_sync(ctx(), "p1", folder));
  EXPECT_FALSE(fs::exists(folder / kPendingUvStepMark));
  EXPECT_TRUE(fs::exists(folder / ".venv" / "lib" / "python3.11" / "site-packages" /
                         "kestrin_garble" / "__init__.py"));
}

}  // namespace
}  // namespace kestrin::environments
