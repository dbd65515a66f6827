// The backend start prepares the registry before anything else, and cannot go on without it.
#include <spawn.h>

#include "fixture.hpp"
#include "metadata/env_data.hpp"

namespace kestrin::metadata {
namespace {

using namespace test_support;

struct BackendRun {
  int code = -1;
  std::string err;
};

class StartupTest : public AppDataTest {
 protected:
  BackendRun run_backend() {
    std::string exe = std::string(KESTRIN_BIN_DIR) + "/kestrind";
    fs::path err = dir_ / "stderr.txt";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::string app = (dir_ / "app").string();
    std::vector<std::string> args = {exe, "--app-data", app};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    char* envp[] = {nullptr};
    pid_t pid = 0;
    BackendRun r;
    int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp);
    posix_spawn_file_actions_destroy(&fa);
    EXPECT_EQ(rc, 0) << exe;
    if (rc != 0) return r;
    r.code = reap(pid);
    r.err = get(err);
    return r;
  }
  fs::path app_file() const { return dir_ / "app" / ".kestrin-metadata"; }
};

TEST_F(StartupTest, RestartRecordsTheNewBackendAndClearsOldServices) {
  make_dir("app/sessions/s1");
  EnvData old;
  old.kestrin.pid = 1;  // never a backend of ours
  old.environments["s1"] = EnvDetails{
      (dir_ / "app/sessions/s1").string(), EnvType::ResearchSession,
      std::vector<Service>{{ServiceType::Preview, std::nullopt, "uv", 4242, 8100}}, std::nullopt};
  put(app_file(), env_data_to_json(old));
  BackendRun r = run_backend();
  ASSERT_EQ(r.code, 0) << r.err;
  auto now = deserialize_env_data(get(app_file()));
  ASSERT_TRUE(now) << now.error().display();
  EXPECT_NE(now->kestrin.pid, 1u);
  EXPECT_NE(now->kestrin.pid, 0u);
  const Service& s = (*now->environments.at("s1").services)[0];
  EXPECT_EQ(s.pid, std::nullopt);
  EXPECT_EQ(s.port, std::nullopt);
  EXPECT_NE(r.err.find("Detected Kestrin restart (old PID: 1, "), std::string::npos) << r.err;
}

TEST_F(StartupTest, UnusableRegistryStopsTheStartBeforeTheDatabases) {
  fs::create_directories(app_file());  // a folder where the file belongs
  BackendRun r = run_backend();
  EXPECT_NE(r.code, 0);
  EXPECT_NE(r.err.find("Failed to initialize Kestrin metadata file: failed to open"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(dir_ / "app" / "databases"));
}

}  // namespace
}  // namespace kestrin::metadata
