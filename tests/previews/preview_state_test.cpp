#include "previews/preview_state/preview_state.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <latch>
#include <thread>

#include "fixture.hpp"
#include "platform/ports.hpp"
#include "previews/start_preview/start_preview.hpp"
#include "previews/stop_preview/stop_preview.hpp"
#include "support/eventually.hpp"

namespace kestrin::test {
namespace {

using namespace std::chrono_literals;
namespace ps = previews::preview_state;
using ps::PreviewDesiredState;
using ps::PreviewStatus;
using Kind = PreviewStatus::Kind;

class PreviewStateTest : public PreviewWorld {
 protected:
  // The registry is built on processes_, so it has to go before the base class takes down the
  // rest.
  void TearDown() override {
    registry_.reset();
    PreviewWorld::TearDown();
  }

  // Builds the registry on first use. The launch command counts in that first call alone and is
  // ignored afterwards, so a test with its own command must pass it before anything else calls
  // registry(), settled or wish.
  ps::PreviewStateRegistry& registry(pp::LaunchCommand launch = stand_in_launch) {
    if (!registry_) {
      processes(std::move(launch));
      registry_ = std::make_unique<ps::PreviewStateRegistry>(processes_);
    }
    return *registry_;
  }

  // The project's status once no reconciler works on it any more.
  PreviewStatus settled(const std::string& id) {
    // The flag is read under the entry's lock, and the lock is dropped between two looks so that
    // the reconciler can take it and finish.
    auto entry = registry().preview_state_entry(id);
    EXPECT_TRUE(eventually([&] {
      std::lock_guard lock(entry->mu);
      return !entry->reconciling;
    }));
    return registry().get_preview_state(id);
  }

  PreviewDesiredState wish(const std::string& id) {
    // Reads the stored wish, which is separate from the status: a failed start has to reset the
    // wish as well.
    auto entry = registry().preview_state_entry(id);
    std::lock_guard lock(entry->mu);
    return entry->desired;
  }

  // Starts the project's preview and waits until it answers; its port.
  uint16_t start_running(const std::string& id) {
    registry().set_desired_state(id, PreviewDesiredState::Running);
    auto status = settled(id);
    EXPECT_EQ(status.kind, Kind::Running) << ps::to_text(status);
    // The status can be Running before the app accepts connections, so the port is polled. If it
    // never answers, the app's log is shown with the failure.
    EXPECT_TRUE(eventually([&] { return http_get(status.port).has_value(); }))
        << read_text(previews::start_preview::preview_log_path(dir_.path(), id));
    return status.port;
  }

  std::unique_ptr<ps::PreviewStateRegistry> registry_;
};

TEST_F(PreviewStateTest, APreviewServesHttpAndItsStopLeavesNothingOfItsGroup) {
  add_project("p1");
  // The app starts a grandchild, which the stop must end with it.
  ASSERT_TRUE(registry().set_preview_env_vars("p1", {{"PREVIEW_CHILD", "1"}}).has_value());
  const uint16_t port = start_running("p1");
  EXPECT_EQ(http_get(port), "p1");

  auto service = preview_service("p1");
  // Stops the test before an empty pid or port is dereferenced below.
  ASSERT_TRUE(service && service->pid && service->port);
  EXPECT_EQ(*service->port, port);
  // Copied now because the stop clears the record. The number also names the process group, which
  // is how the grandchild is found later.
  const uint32_t pid = *service->pid;
  EXPECT_TRUE(fs::exists(project_dir("p1") / "preview_utils.py"));
  EXPECT_TRUE(fs::exists(project_dir("p1") / "logger.py"));
  const auto log_path = previews::start_preview::preview_log_path(dir_.path(), "p1");
  // The output travels through a pipe and a reader, so it may reach the file after the app already
  // answers. The bracket and the line end in the search text make sure that the whole line
  // matches.
  EXPECT_TRUE(eventually([&] {
    auto text = read_text(log_path);
    return text.find("] hello\n") != std::string::npos &&
           text.find("] starting on stderr\n") != std::string::npos;
  })) << read_text(log_path);
  EXPECT_TRUE(group_alive(pid));

  registry().set_desired_state("p1", PreviewDesiredState::Stopped);
  EXPECT_EQ(settled("p1"), PreviewStatus::stopped());
  EXPECT_FALSE(group_alive(pid));
  EXPECT_FALSE(http_get(port).has_value());
  // A port that can be bound again and a reservation that has been given back are separate things;
  // a later start needs both.
  EXPECT_TRUE(eventually([&] { return platform::loopback_port_free(port); }));
  EXPECT_FALSE(processes().ports().reserved(port));
  service = preview_service("p1");
  ASSERT_TRUE(service.has_value());
  EXPECT_FALSE(service->pid.has_value());
  EXPECT_FALSE(service->port.has_value());
  EXPECT_FALSE(fs::exists(project_dir("p1") / "preview_utils.py"));
  EXPECT_TRUE(fs::exists(log_path));  // the stop keeps the log
}

TEST_F(PreviewStateTest, AKilledPreviewReadsAsStoppedAndARestartBringsItBack) {
  add_project("p1");
  start_running("p1");
  const uint32_t old_pid = *preview_service("p1")->pid;
  // The minus sign sends the signal to the whole group. It bypasses the registry, which has to
  // notice the end by itself.
  ASSERT_EQ(::kill(-static_cast<pid_t>(old_pid), SIGKILL), 0);
  // Until the child registry has seen the end of the process, a look at the status could still
  // find it running.
  ASSERT_TRUE(eventually([&] { return !children_->owns_detached(old_pid); }));
  EXPECT_FALSE(processes().is_running("p1", old_pid));
  // Every look at it says stopped, and what a stop clears is cleared.
  EXPECT_EQ(registry().get_preview_state("p1"), PreviewStatus::stopped());
  EXPECT_EQ(registry().statuses(),
            (std::vector<std::pair<std::string, PreviewStatus>>{{"p1", PreviewStatus::stopped()}}));
  // No stop was asked for: looking at the status is what cleared the record and removed the helper
  // file.
  EXPECT_FALSE(preview_service("p1")->pid.has_value());
  EXPECT_FALSE(fs::exists(project_dir("p1") / "preview_utils.py"));

  // A restart of the process that ended starts it again.
  registry().set_desired_state("p1", PreviewDesiredState::Restarting);
  auto status = settled("p1");
  ASSERT_EQ(status.kind, Kind::Running) << ps::to_text(status);
  // Restarting is a passing wish; once it is carried out, the stored wish is Running.
  EXPECT_EQ(wish("p1"), PreviewDesiredState::Running);
  EXPECT_TRUE(eventually([&] { return http_get(status.port) == "p1"; }));
  EXPECT_NE(*preview_service("p1")->pid, old_pid);
}

TEST_F(PreviewStateTest, TwoProjectsStartedAtOnceGetTwoPorts) {
  add_project("p1");
  add_project("p2");
  // Built before the threads exist, because the creation on first use takes no lock and two
  // threads could both do it.
  registry();
  // Both threads wait here for each other, so that their wishes are stored as close together as
  // possible. The end of the block joins them.
  std::latch go(2);
  {
    std::jthread a([&] {
      go.arrive_and_wait();
      registry().set_desired_state("p1", PreviewDesiredState::Running);
    });
    std::jthread b([&] {
      go.arrive_and_wait();
      registry().set_desired_state("p2", PreviewDesiredState::Running);
    });
  }
  auto s1 = settled("p1");
  auto s2 = settled("p2");
  ASSERT_EQ(s1.kind, Kind::Running);
  ASSERT_EQ(s2.kind, Kind::Running);
  EXPECT_NE(s1.port, s2.port);
  EXPECT_TRUE(eventually([&] { return http_get(s1.port) == "p1"; }));
  EXPECT_TRUE(eventually([&] { return http_get(s2.port) == "p2"; }));
}

TEST_F(PreviewStateTest, ARecordedProcessThatIsNotOursIsNeverSignalled) {
  add_project("p1");
  // Another program that happens to have the recorded id.
  platform::ChildRegistry others;
  auto stranger = platform::spawn_detached({.argv = {"sleep", "60"},
                                            .stdout_mode = platform::Output::Discard,
                                            .stderr_mode = platform::Output::Discard},
                                           others);
  ASSERT_TRUE(stranger.has_value());
  ASSERT_TRUE(pp::record_preview_service("p1", *stranger, 8050));

  // Not taken for a running preview: a start launches one of its own.
  auto port = previews::start_preview::start_preview_internal(processes(), "p1", {});
  ASSERT_TRUE(port.has_value()) << port.error();
  const uint32_t ours = *preview_service("p1")->pid;
  EXPECT_NE(ours, *stranger);

  // And a stop of a record naming the stranger leaves it alone.
  ASSERT_TRUE(pp::record_preview_service("p1", *stranger, 8050));
  EXPECT_TRUE(previews::stop_preview::stop_preview_internal(processes(), "p1").has_value());
  // A signal sent by mistake needs a moment to take effect; without the pause the checks could
  // pass too early.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(others.owns_detached(*stranger));
  EXPECT_TRUE(group_alive(*stranger));
  EXPECT_FALSE(preview_service("p1")->pid.has_value());
  others.shutdown(0ms);
}

TEST_F(PreviewStateTest, APreviewWhoseRecordTheMetadataLostIsStillStopped) {
  struct Case {
    const char* what;
    std::function<void()> lose_record;
  };
  const std::vector<Case> cases = {
      {"the environment registered again", [this] { add_project("p1"); }},
      {"a metadata file that cannot be read",
       [this] { write_text(dir_ / ".kestrin-metadata", "{not json"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one registry and one directory. Emptying the metadata removes the broken
    // text or old record of the case before, and add_project then writes a fresh one.
    write_text(dir_ / ".kestrin-metadata", "");
    add_project("p1");
    const uint16_t port = start_running("p1");
    // Port and pid must be read before lose_record, since the metadata no longer gives them
    // afterwards.
    const uint32_t pid = *preview_service("p1")->pid;
    c.lose_record();

    // With the record gone, the stop can reach the process through what is held in memory alone.
    // The size of 0 at the end shows that this entry is removed too.
    registry().set_desired_state("p1", PreviewDesiredState::Stopped);
    EXPECT_EQ(settled("p1"), PreviewStatus::stopped());
    EXPECT_FALSE(group_alive(pid));
    EXPECT_FALSE(http_get(port).has_value());
    EXPECT_EQ(processes().size(), 0u);
  }
}

TEST_F(PreviewStateTest, AFailedStartClearsTheWishAndEndsTheReconciler) {
  add_project("p1");
  // Without app.py the start fails. The wish must then fall back to Stopped, and the helper file
  // must not stay behind.
  fs::remove(project_dir("p1") / "app.py");
  registry().set_desired_state("p1", PreviewDesiredState::Running);
  EXPECT_EQ(settled("p1"), PreviewStatus::stopped());
  EXPECT_EQ(wish("p1"), PreviewDesiredState::Stopped);
  EXPECT_FALSE(fs::exists(project_dir("p1") / "preview_utils.py"));
  // The project is not blocked: the next wish is acted on.
  write_text(project_dir("p1") / "app.py", kStandInApp);
  start_running("p1");
}

TEST_F(PreviewStateTest, AWishStoredDuringAStartIsActedOnAfterIt) {
  add_project("p1");
  std::latch wished(1);
  // The launch blocks on the latch, which holds the start open for as long as the test needs.
  registry([&](const pp::LaunchPaths& paths) {
    wished.wait();
    return stand_in_launch(paths);
  });
  registry().set_desired_state("p1", PreviewDesiredState::Running);
  // The new wish must arrive while the start is under way. Stored earlier, it would merely replace
  // the first one and the test would show nothing.
  ASSERT_TRUE(
      eventually([&] { return registry().get_preview_state("p1").kind == Kind::Starting; }));
  registry().set_desired_state("p1", PreviewDesiredState::Stopped);
  // Lets the launch go on. The start then finishes against a wish of Stopped, and the reconciler
  // has to end what it has just started.
  wished.count_down();
  EXPECT_EQ(settled("p1"), PreviewStatus::stopped());
  EXPECT_EQ(processes().size(), 0u);
}

// The log observer is a plain function and cannot capture anything, so the registry reaches it
// through this global. It is atomic because the observer may run on another thread than the test.
std::atomic<ps::PreviewStateRegistry*> g_rewisher{nullptr};

// Stores a new wish at the moment the reconciler has decided to end.
void rewish_when_done(log::Level, std::string_view, std::string_view message) {
  // Tied to the wording of the reconciler's log message: if that text changes, this has to change
  // with it.
  if (message.find("at desired state (Stopped)") == std::string_view::npos) return;
  // The exchange lets one call alone see the pointer, so the wish is stored once even if the
  // message is logged again.
  if (auto* r = g_rewisher.exchange(nullptr)) {
    r->set_desired_state("p1", PreviewDesiredState::Running);
  }
}

TEST_F(PreviewStateTest, AWishStoredAsTheReconcilerEndsIsNotLost) {
  add_project("p1");
  g_rewisher = &registry();
  log::set_record_observer(&rewish_when_done);
  // The project is already stopped, so the reconciler has nothing to do and soon logs the message
  // the observer waits for. Pointer and observer must both be set before this line.
  registry().set_desired_state("p1", PreviewDesiredState::Stopped);
  auto status = settled("p1");
  log::set_record_observer(nullptr);
  // Null means that the observer saw its message and stored the new wish; otherwise the moment
  // under test never came.
  EXPECT_EQ(g_rewisher.load(), nullptr);
  EXPECT_EQ(status.kind, Kind::Running) << ps::to_text(status);
}

TEST_F(PreviewStateTest, AReconcilerCutShortByAnExceptionDoesNotBlockTheProject) {
  add_project("p1");
  std::atomic<int> launches{0};
  registry([&](const pp::LaunchPaths& paths) {
    // Just the first launch throws. The count of 2 at the end shows one failed and one good
    // launch, with no hidden retry between them.
    if (launches++ == 0) throw std::runtime_error("launch broke");
    return stand_in_launch(paths);
  });
  registry().set_desired_state("p1", PreviewDesiredState::Running);
  EXPECT_EQ(settled("p1"), PreviewStatus::stopped());
  start_running("p1");
  EXPECT_EQ(launches.load(), 2);
}

// An app that starts a process in a session of its own, which keeps writing to the output it
// inherited: the preview's stop, and the backend's, end without waiting for it.
TEST_F(PreviewStateTest, AProcessThatLeftThePreviewsGroupAndKeepsWritingHoldsNoStop) {
  // setsid moves the writer into a new session and so out of the preview's group, where a signal
  // to the group misses it. It keeps the inherited output open, so the reader never sees an end.
  // The pid file is renamed into place, so the test cannot read half a number. The app opens no
  // port, which is why the test waits with settled and not with start_running.
  const std::string app =
      "import os, subprocess, time\n"
      "spam = subprocess.Popen(['setsid', 'yes', 'spam'])\n"
      "open('spam.tmp', 'w').write(f'{spam.pid}\\n')\n"
      "os.replace('spam.tmp', 'spam.pid')\n"
      "time.sleep(300)\n";
  struct Case {
    const char* name;
    std::function<bool(ps::PreviewStateRegistry&)> stop;
  };
  // Both ways give true for success; the backend's stop returns a list, and an empty one means
  // that nothing is left over.
  const Case cases[] = {
      {"its stop", [](ps::PreviewStateRegistry& r) { return r.stop_project_preview("p1"); }},
      {"the backend's stop", [](ps::PreviewStateRegistry& r) { return r.stop(5s).empty(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    add_project("p1");
    write_text(project_dir("p1") / "app.py", app);
    // A file left by the case before would name a writer that is already dead.
    fs::remove(project_dir("p1") / "spam.pid");
    registry().set_desired_state("p1", PreviewDesiredState::Running);
    ASSERT_EQ(settled("p1").kind, Kind::Running);
    const uint32_t pid = *preview_service("p1")->pid;
    pid_t spammer = 0;
    // As long as the file is missing, the read fails and leaves the number at 0, so the loop tries
    // again.
    ASSERT_TRUE(eventually([&] {
      std::ifstream(project_dir("p1") / "spam.pid") >> spammer;
      return spammer > 0;
    }));

    std::atomic<bool> done = false;
    bool stopped = false;
    // The stop runs on a thread of its own so that the test can give up after 60 seconds instead
    // of hanging with it.
    std::jthread stopper([&] {
      stopped = c.stop(*registry_);
      done = true;
    });
    const bool ended = eventually([&] { return done.load(); }, 60s);
    // However it went, the writer goes, so that a stop still reading it can end.
    ::kill(spammer, SIGKILL);
    // stopped is a plain bool and may be read only after this join.
    stopper.join();
    EXPECT_TRUE(ended) << "the stop still read the output of a process outside the group";
    EXPECT_TRUE(stopped);
    EXPECT_FALSE(group_alive(pid));
    EXPECT_EQ(processes().size(), 0u);
    // The next case gets a new pair from registry(), the first after the backend's stop being none
    // of its concern. The registry goes first because it uses processes_.
    registry_.reset();
    processes_.reset();
  }
}

TEST_F(PreviewStateTest, TheBackendsStopEndsEveryPreviewItStarted) {
  add_project("p1");
  add_project("p2");
  start_running("p1");
  start_running("p2");
  // Both pids are taken before the stop, which clears them from the records.
  const uint32_t pid1 = *preview_service("p1")->pid;
  const uint32_t pid2 = *preview_service("p2")->pid;
  // An empty list reports that no preview resisted the stop. The groups, the process count and the
  // record are then checked on their own, so the result does not rest on that answer alone.
  EXPECT_TRUE(registry().stop(5s).empty());
  EXPECT_FALSE(group_alive(pid1));
  EXPECT_FALSE(group_alive(pid2));
  EXPECT_EQ(processes().size(), 0u);
  EXPECT_FALSE(preview_service("p1")->pid.has_value());
}

}  // namespace
}  // namespace kestrin::test
