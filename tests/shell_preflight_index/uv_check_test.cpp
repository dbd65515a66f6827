/*
 * Runs check_uv_binary with the real uv that the fixture prepares, and expects a pass, a message
 * naming a 0.x version and no test folder left behind.
 */
#include <gtest/gtest.h>

#include "preflight/runtime_checks.hpp"
#include "support/eventually.hpp"
#include "support/python_env.hpp"

namespace vexora_studio::preflight_checks {
namespace {

namespace fs = std::filesystem;

class RealUvCheck : public kestrin::test::PythonEnvTest {
 protected:
  void SetUp() override { prepare(Uv::Real); }
  WorkerThreads workers_;
};

TEST_F(RealUvCheck, ShippedUvMakesTheTestEnvironmentForTheShippedRuntime) {
  PreflightSettings settings;
  CheckProcesses processes{children_, workers_, stop_.get_token()};
  auto r = check_uv_binary(sidecar_, app_, settings, processes);
  EXPECT_EQ(r.status, CheckStatus::Passed) << r.message;
  // The prefix stops after "0.", so uv 0.9 would match whatever its patch number, while 1.0 would
  // fail.
  EXPECT_TRUE(r.message.starts_with("UV can create environments and install packages (uv 0."))
      << r.message;
  EXPECT_FALSE(fs::exists(preflight_test_dir(app_)));
}

}  // namespace
}  // namespace vexora_studio::preflight_checks
