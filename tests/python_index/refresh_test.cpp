// The shared environment of a data folder that an older build made, refreshed to today's studio
// wheels by the real uv: a refresh whose new wheel's cache entry lost its archive, and a refresh
// cut by kill -9 at moments from before its file is written to after uv has ended. Each data
// folder has a cache of its own, a linked copy of the tests' shared cache, so that what a test
// breaks in it stays there.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "common/logging.hpp"
#include "environments/interrupted_sync.hpp"
#include "environments/shared_session_venv.hpp"
#include "platform/programs.hpp"
#include "support/processes_mentioning.hpp"
#include "support/python_env.hpp"

namespace kestrin::environments {
namespace {

namespace fs = std::filesystem;

class SharedRefreshTest : public test::PythonEnvTest {
 protected:
  void SetUp() override {
    prepare(Uv::Real);
    // The data folder's own cache, as the product has it.
    fs::remove(app_ / "uv-cache");
    link_copy(test::shared_uv_cache(), app_ / "uv-cache");
    // Today's wheels, at a folder of this test, and an older build's: the same packages under
    // other version labels.
    today_ = root_ / "today";
    older_ = root_ / "older";
    fs::create_directories(today_ / "resources");
    fs::create_directories(older_ / "resources");
    for (const auto& e : fs::directory_iterator(test::test_resources() / "resources")) {
      if (e.path().extension() != ".whl") continue;
      fs::copy_file(e.path(), today_ / "resources" / e.path().filename());
      fs::copy_file(e.path(), root_ / e.path().filename());
    }
    platform::ProcessSpec relabel;
    relabel.argv = {test::runtime_interpreter().string(),
                    "-c",
                    "import pathlib, sys\n"
                    "sys.path.insert(0, sys.argv[1])\n"
                    "import studio_wheels\n"
                    "out, built = pathlib.Path(sys.argv[2]), pathlib.Path(sys.argv[3])\n"
                    "for wheel in sorted(built.glob('*.whl')):\n"
                    "    studio_wheels.relabel(wheel, out)\n",
                    (fs::path(KESTRIN_SOURCE_DIR) / "cmake").string(),
                    (older_ / "resources").string(),
                    root_.string()};
    auto relabelled = platform::run_process(relabel, children_);
    ASSERT_TRUE(relabelled && relabelled->succeeded())
        << (relabelled ? relabelled->err.bytes : relabelled.error().message);
    utils::set_global_resources_path(older_.string());
    std::optional<Status> failure;
    ASSERT_TRUE(ensure_shared_session_venv(ctx(), false, SharedEnvEnsure::Start, &failure));
    ASSERT_FALSE(failure.has_value()) << failure->message;
    ASSERT_TRUE(holds_wheels_of(older_));
  }

  // A copy of the folder `from` whose files are links to the originals. Other tests' uv runs
  // change the shared cache meanwhile: what goes while it is copied is left out, as uv leaves an
  // entry that it did not finish.
  static void link_copy(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::create_directories(to, ec);
    for (auto it = fs::recursive_directory_iterator(from, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      const fs::path target = to / fs::relative(it->path(), from, ec);
      std::error_code entry_ec;
      const auto status = it->symlink_status(entry_ec);
      if (fs::is_symlink(status)) {
        fs::copy_symlink(it->path(), target, entry_ec);
      } else if (fs::is_directory(status)) {
        fs::create_directories(target, entry_ec);
      } else if (fs::is_regular_file(status)) {
        fs::create_hard_link(it->path(), target, entry_ec);
      }
      ec.clear();
    }
  }

  fs::path shared() const { return app_ / "sessions" / "agentic-session-shared"; }

  // Whether the shared environment holds every studio package of `build` at that build's version,
  // every package its list names whole, and no mark of a step still owed.
  ::testing::AssertionResult holds_wheels_of(const fs::path& build) const {
    const auto sites = platform::venv_site_packages(shared());
    if (sites.empty()) return ::testing::AssertionFailure() << "no site-packages";
    for (const auto& e : fs::directory_iterator(build / "resources")) {
      const std::string wheel = e.path().filename().string();
      const size_t dash = wheel.find('-');
      const std::string version = wheel.substr(dash + 1, wheel.find('-', dash + 1) - dash - 1);
      const std::string dist_info = wheel.substr(0, dash) + "-" + version + ".dist-info";
      if (!fs::exists(sites.front() / dist_info)) {
        return ::testing::AssertionFailure() << dist_info << " is not installed";
      }
    }
    if (auto missing = missing_listed_packages(shared()); !missing.empty()) {
      return ::testing::AssertionFailure() << "not whole: " << missing.front();
    }
    if (fs::exists(shared() / kPendingUvStepMark)) {
      return ::testing::AssertionFailure() << "a mark stays";
    }
    return ::testing::AssertionSuccess();
  }

  // Removes the unpacked archive of each entry of the data folder's cache for today's `flarn`,
  // as a cleaner or a lost file leaves it; the entry itself stays. How many it removed.
  int remove_todays_flarn_archives() {
    std::string version;
    for (const auto& e : fs::directory_iterator(today_ / "resources")) {
      const std::string wheel = e.path().filename().string();
      if (wheel.starts_with("flarn-")) version = wheel.substr(6, wheel.find('-', 6) - 6);
    }
    int removed = 0;
    const fs::path cache = app_ / "uv-cache";
    for (const auto& e : fs::recursive_directory_iterator(cache / "wheels-v6")) {
      if (!e.is_symlink() || e.path().filename() != version + "-py3-none-any" ||
          e.path().parent_path().filename() != "flarn") {
        continue;
      }
      // The link of the linked copy names the shared cache's archive: its own has the same id.
      const fs::path archive = cache / "archive-v0" / fs::read_symlink(e.path()).filename();
      removed += fs::remove_all(archive) > 0 ? 1 : 0;
    }
    return removed;
  }

  fs::path today_, older_;
};

// The refresh to today's wheels meets today's flarn in the cache without its archive: uv takes
// the older flarn out and fails to put the new one in. The program says the environment is
// broken, removes the cache entries of what is missing and syncs again, which mends it.
TEST_F(SharedRefreshTest, ARefreshThatLeavesAPackageOutIsRetriedAfterItsCacheEntryIsRemoved) {
  // uv had unpacked today's wheel for another environment of the folder.
  const fs::path other = root_ / "other";
  fs::create_directories(other);
  make_empty_env(other, "other");
  platform::ProcessSpec install;
  install.argv = {KESTRIN_UV_PROGRAM,
                  "pip",
                  "install",
                  "--python",
                  (other / ".venv" / "bin" / "python").string(),
                  "--no-deps",
                  "--no-index",
                  "--find-links",
                  (today_ / "resources").string(),
                  "flarn"};
  install.environment.set("UV_CACHE_DIR", (app_ / "uv-cache").string());
  auto installed = platform::run_process(install, children_);
  ASSERT_TRUE(installed && installed->succeeded()) << (installed ? installed->err.bytes : "");

  ASSERT_GE(remove_todays_flarn_archives(), 1);
  utils::set_global_resources_path(today_.string());
  {
    log::CaptureSink logs;
    std::optional<Status> failure;
    ASSERT_TRUE(ensure_shared_session_venv(ctx(), false, SharedEnvEnsure::Start, &failure));
    EXPECT_FALSE(failure.has_value()) << failure->message;
    EXPECT_TRUE(logs.contains("failed and left it broken, without flarn")) << [&] {
      std::string all;
      for (const auto& r : logs.records()) all += r.message + "\n";
      return all;
    }();
    EXPECT_TRUE(
        logs.contains("The second sync of environment agentic-session-shared made it "
                      "whole"));
    EXPECT_TRUE(holds_wheels_of(today_));
  }
}

// The processes whose command line names `text`: what the cut program started (uv, and the
// compilers it runs), wherever they moved.
std::vector<pid_t> processes_naming(const std::string& text) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (test::read_text(e.path() / "cmdline").find(text) != std::string::npos) {
      out.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  return out;
}

// kill -9 of the program, and of every process it started, at moments of the refresh from one
// build's wheels to the other's: before the file is written, as soon as it is, while uv installs,
// and once uv has ended. The next start ends with the new build's packages, whole, every time.
TEST_F(SharedRefreshTest, ARefreshCutByAKillAtAnyMomentIsFinishedByTheNextStart) {
  struct Moment {
    const char* name;
    bool after_file;  // once the file names the new build
    std::chrono::milliseconds delay;
    bool after_uv;  // once no process of the refresh runs and the file was written
  };
  using std::chrono::milliseconds;
  const fs::path file = shared() / "pyproject.toml";
  int round = 0;
  for (const Moment& m : {Moment{"at once", false, milliseconds(0), false},
                          Moment{"as the file is written", true, milliseconds(0), false},
                          Moment{"0.3 s after the file", true, milliseconds(300), false},
                          Moment{"1.5 s after the file", true, milliseconds(1500), false},
                          Moment{"after uv ended", true, milliseconds(0), true}}) {
    SCOPED_TRACE(m.name);
    // Each round refreshes to the build the last one did not end with.
    const fs::path& target = round++ % 2 == 0 ? today_ : older_;
    const std::string before = test::read_text(file);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      utils::set_global_resources_path(target.string());
      platform::ChildRegistry children;
      std::stop_source stop;
      (void)ensure_shared_session_venv(uv_commands::UvContext{children, stop.get_token(), {}},
                                       false, SharedEnvEnsure::Start);
      ::_exit(0);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    auto alive = [&] { return ::waitpid(child, nullptr, WNOHANG) == 0; };
    bool ended = false;
    if (m.after_file) {
      while (test::read_text(file) == before && std::chrono::steady_clock::now() < deadline &&
             !(ended = !alive())) {
        std::this_thread::sleep_for(milliseconds(1));
      }
      std::this_thread::sleep_for(m.delay);
    }
    if (m.after_uv) {
      while (!processes_naming(shared().string()).empty() &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(2));
      }
    }
    ::kill(child, SIGKILL);
    for (int pass = 0; pass < 20; ++pass) {
      const auto left = processes_naming(root_.string());
      if (left.empty()) break;
      for (pid_t pid : left) ::kill(pid, SIGKILL);
      std::this_thread::sleep_for(milliseconds(20));
    }
    if (!ended) ::waitpid(child, nullptr, 0);

    utils::set_global_resources_path(target.string());
    std::optional<Status> failure;
    ASSERT_TRUE(ensure_shared_session_venv(ctx(), false, SharedEnvEnsure::Start, &failure));
    EXPECT_FALSE(failure.has_value()) << failure->message;
    ASSERT_TRUE(holds_wheels_of(target));
  }
}

}  // namespace
}  // namespace kestrin::environments
