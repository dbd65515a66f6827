/*
 * Checks what a start does to the metadata file and to a leftover
 * environments/application_backend. Each test lays out the temporary folder first, runs
 * initialize_metadata (or, for the link case, the removal step alone) in the test process, then
 * looks at the file's bytes, the registry that read_env_metadata returns or the captured log. The
 * pid already in the file decides whether recorded services are kept or lose their pids and ports.
 */
#include "metadata/init.hpp"

#include "fixture.hpp"
#include "metadata/store.hpp"

namespace kestrin::metadata {
namespace {

using namespace test;

// The start records the pid of the process it runs in, which here is the test itself; kSelf + 1
// stands for some other process and need not be running.
const uint32_t kSelf = static_cast<uint32_t>(::getpid());

class InitTest : public AppDataTest {
 protected:
  // Two environments: one with two running services, one whose services are absent.
  EnvData registry(uint32_t pid) {
    // Both paths exist on disk, so neither entry can be dropped as stale, as load_metadata does
    // with one whose folder is gone.
    make_dir("uploads/a");
    make_dir("sessions/b");
    EnvData d;
    d.kestrin = {pid, SslStrategy::NativeTlsWithCertFile};
    d.environments["a"] =
        EnvDetails{(dir_ / "uploads/a").string(), EnvType::Project,
                   std::vector<Service>{{ServiceType::Preview, "w.whl", "uv run a", 100, 8001},
                                        {ServiceType::None, std::nullopt, "", 101, 8002}},
                   std::nullopt};
    d.environments["b"] =
        EnvDetails{(dir_ / "sessions/b").string(), EnvType::ResearchSession, std::nullopt, "a"};
    return d;
  }
};

TEST_F(InitTest, FirstStartRecordsThisProcess) {
  fs::path app = dir_ / "fresh";
  set_app_data_path(app.string());
  ASSERT_TRUE(initialize_metadata(app));
  EnvData expected;
  expected.kestrin.pid = kSelf;
  EXPECT_EQ(get(app / ".kestrin-metadata"), env_data_to_json(expected));
}

TEST_F(InitTest, ForeignPidClearsEveryServicePidAndPort) {
  EnvData before = registry(kSelf + 1);
  // Indented text with a trailing newline goes in, so the compact text compared at the end can
  // only come from a write made during the start.
  put(file(), env_data_to_pretty_json(before) + "\n");
  log::CaptureSink logs;
  ASSERT_TRUE(initialize_metadata(dir_));
  EnvData after = read_env_metadata();
  EXPECT_EQ(after.kestrin, (Kestrin{kSelf, SslStrategy::NativeTlsWithCertFile}));
  for (const Service& s : *after.environments.at("a").services) {
    EXPECT_EQ(s.pid, std::nullopt);
    EXPECT_EQ(s.port, std::nullopt);
  }
  EXPECT_EQ((*after.environments.at("a").services)[0],
            (Service{ServiceType::Preview, "w.whl", "uv run a", std::nullopt, std::nullopt}));
  EXPECT_EQ(after.environments.at("b"), before.environments.at("b"));
  EXPECT_TRUE(logs.contains(fmt::format(
      "Detected Kestrin restart (old PID: {}, new PID: {}), resetting all service pids.", kSelf + 1,
      kSelf)));
  EXPECT_TRUE(logs.contains("2 project's services reset to None"));
  EXPECT_TRUE(logs.contains("Kestrin metadata file initialized successfully."));
  EXPECT_EQ(get(file()), env_data_to_json(after));  // compact after the start
}

TEST_F(InitTest, ZeroOrOwnPidKeepsServices) {
  for (uint32_t recorded : {0u, kSelf}) {
    EnvData before = registry(recorded);
    put(file(), env_data_to_json(before));
    log::CaptureSink logs;
    ASSERT_TRUE(initialize_metadata(dir_));
    EnvData after = read_env_metadata();
    // A recorded 0 also turns into kSelf, but it does not count as a restart: the services keep
    // pids 100 and 101 and ports 8001 and 8002.
    before.kestrin.pid = kSelf;
    EXPECT_EQ(after, before) << recorded;
    EXPECT_FALSE(logs.contains("Detected Kestrin restart"));
  }
}

TEST_F(InitTest, LegacyBackendFolderIsRemoved) {
  make_dir("environments/application_backend/lib/site");
  put(dir_ / "environments/application_backend/lib/x.py", "x");
  log::CaptureSink logs;
  ASSERT_TRUE(initialize_metadata(dir_));
  EXPECT_FALSE(fs::exists(dir_ / "environments/application_backend"));
  EXPECT_TRUE(logs.contains("Removed legacy backend environment at " +
                            (dir_ / "environments/application_backend").string()));
}

TEST_F(InitTest, LegacyLinkGoesButNotWhatItPointsTo) {
  make_dir("elsewhere/inner");
  make_dir("environments");
  fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "environments/application_backend");
  remove_legacy_backend_environment(dir_);
  // symlink_status looks at the link itself; exists on the bare path would follow it and also be
  // false for a link left dangling.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "environments/application_backend")));
  EXPECT_TRUE(fs::exists(dir_ / "elsewhere/inner"));
}

TEST_F(InitTest, LegacyPlainFileIsWarnedAboutAndStartGoesOn) {
  put(dir_ / "environments/application_backend", "x");
  log::CaptureSink logs;
  ASSERT_TRUE(initialize_metadata(dir_));
  EXPECT_TRUE(fs::exists(dir_ / "environments/application_backend"));
  // The expected text stops after the colon, leaving the reason that follows it open.
  EXPECT_TRUE(logs.contains("Failed to remove legacy backend environment at " +
                            (dir_ / "environments/application_backend").string() + ": "));
  EXPECT_TRUE(logs.contains("Kestrin metadata file initialized successfully."));
}

TEST_F(InitTest, LockedFileFailsTheStart) {
  // A start that got past the lock would put its own pid in place of 5, so unchanged bytes show
  // that nothing was written.
  put(file(), env_data_to_json(registry(5)));
  const std::string before = get(file());
  auto holder = hold_lock_in_child();
  auto r = initialize_metadata(dir_, kShortLock);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Failed to acquire lock on metadata file within timeout");
  EXPECT_EQ(holder->release(), 0);
  EXPECT_EQ(get(file()), before);
}

}  // namespace
}  // namespace kestrin::metadata
