// The backend start prepares the registry before anything else, and cannot go on without it.
#include "fixture.hpp"
#include "metadata/env_data.hpp"
#include "support/assert_ok.hpp"
#include "support/run_kestrind.hpp"

namespace kestrin::metadata {
namespace {

using namespace test;

class StartupTest : public AppDataTest {
 protected:
  KestrindRun run_backend() {
    return run_kestrind(dir_, {"--app-data", (dir_ / "app").string()}, {});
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
  KestrindRun r = run_backend();
  ASSERT_EQ(r.code, 0) << r.err;
  auto now = deserialize_env_data(get(app_file()));
  ASSERT_OK(now);
  EXPECT_NE(now->kestrin.pid, 1u);
  EXPECT_NE(now->kestrin.pid, 0u);
  const Service& s = (*now->environments.at("s1").services)[0];
  EXPECT_EQ(s.pid, std::nullopt);
  EXPECT_EQ(s.port, std::nullopt);
  EXPECT_NE(r.err.find("Detected Kestrin restart (old PID: 1, "), std::string::npos) << r.err;
}

// A registry that a kill in the middle of an in-place write left as a prefix: the next start
// gives a project promoted to its own environment that environment again, not the shared one.
TEST_F(StartupTest, ARegistryCutShortComesBackWithThePromotedProjectsOwnEnvironment) {
  make_dir("app/projects/promoted/.venv");
  make_dir("app/projects/plain/uploads");
  EnvData full;
  full.kestrin.pid = 1;
  full.environments["promoted"] = EnvDetails{
      (dir_ / "app/projects/promoted").string(), EnvType::ResearchProject,
      std::vector<Service>{{ServiceType::None, std::nullopt, "", {}, {}}}, std::nullopt};
  const std::string text = env_data_to_json(full);
  put(app_file(), text.substr(0, text.size() / 3));
  KestrindRun r = run_backend();
  ASSERT_EQ(r.code, 0) << r.err;
  auto now = deserialize_env_data(get(app_file()));
  ASSERT_OK(now);
  ASSERT_TRUE(now->environments.contains("promoted")) << get(app_file());
  EXPECT_EQ(now->environments.at("promoted").env_type, EnvType::ResearchProject);
  EXPECT_EQ(now->environments.at("promoted").path, (dir_ / "app/projects/promoted").string());
  ASSERT_TRUE(now->environments.contains("plain"));
  EXPECT_EQ(now->environments.at("plain").env_type, EnvType::ResearchSession);
}

TEST_F(StartupTest, UnusableRegistryStopsTheStartBeforeTheDatabases) {
  fs::create_directories(app_file());  // a folder where the file belongs
  KestrindRun r = run_backend();
  EXPECT_NE(r.code, 0);
  EXPECT_NE(r.err.find("Failed to initialize Kestrin metadata file: failed to open"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(dir_ / "app" / "databases"));
}

}  // namespace
}  // namespace kestrin::metadata
