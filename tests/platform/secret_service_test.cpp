// The Secret Service store against the real keyring daemon: each case runs a probe executable
// under its own private session bus (dbus-run-session) with a daemon started unlocked for the
// secrets component only, with HOME and the XDG folders in a temporary folder, so nothing
// touches the keyring of whoever runs the tests.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "support/temp_dir.hpp"

namespace kestrin::platform {
namespace {

namespace fs = std::filesystem;

struct ChildRun {
  int exit_code = -1;
  std::string output;
};

bool on_path(const std::string& name) {
  std::stringstream dirs(Environment::inherited().get("PATH").value_or(""));
  for (std::string d; std::getline(dirs, d, ':');) {
    if (!d.empty() && ::access((fs::path(d) / name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Runs `argv` with exactly `env`; its whole group is ended when it has not ended within two
// minutes, and whatever it left running in its group when it ends.
ChildRun run(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  ChildRegistry children;
  auto r = run_process({.argv = argv, .environment = Environment::exactly(env)}, children,
                       {.timeout = std::chrono::minutes(2)});
  children.shutdown(std::chrono::milliseconds(0));
  if (!r) return {-1, "could not start " + argv[0] + ": " + r.error().display()};
  ChildRun out{r->exit_code.value_or(-1), r->out.bytes + r->err.bytes};
  if (r->outcome != Outcome::Exited) out.output += "\n[" + r->describe() + "]";
  return out;
}

class SecretServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"home", "data", "runtime"}) {
      fs::create_directories(dir_.path() / d);
      fs::permissions(dir_.path() / d, fs::perms::owner_all);
    }
  }
  std::vector<std::string> base_env() const {
    return {"PATH=" + Environment::inherited().get("PATH").value_or("/usr/bin:/bin"),
            "HOME=" + (dir_.path() / "home").string(),
            "XDG_DATA_HOME=" + (dir_.path() / "data").string(),
            "XDG_RUNTIME_DIR=" + (dir_.path() / "runtime").string(), "LANG=C.UTF-8"};
  }
  static std::string probe() { return std::string(KESTRIN_BIN_DIR) + "/secret_service_probe"; }

  kestrin::test::TempDir dir_{"secret-service"};
};

TEST_F(SecretServiceTest, RoundTripThroughTheRealDaemon) {
  for (const char* tool : {"dbus-run-session", "gnome-keyring-daemon"}) {
    if (!on_path(tool)) GTEST_SKIP() << tool << " is not installed (scripts/install-deps.sh)";
  }
  const std::string daemon_log = (dir_.path() / "daemon.log").string();
  // The daemon creates and unlocks its login keyring with the password on its input; without a
  // display it could not ask for one. Exit code 77 says that it could not start.
  const std::string script =
      "printf 'kestrin-test\\n' | gnome-keyring-daemon --unlock --components=secrets "
      ">/dev/null 2>\"$1\" || exit 77; exec \"$0\" --gtest_filter='InTestBus.*'";
  ChildRun r = run({"dbus-run-session", "--", "sh", "-c", script, probe(), daemon_log}, base_env());
  if (r.exit_code == 77) {
    std::ifstream in(daemon_log);
    std::stringstream why;
    why << in.rdbuf();
    GTEST_SKIP() << "the keyring daemon cannot start on this machine: " << why.str() << r.output;
  }
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("[  PASSED  ] 2 tests"), std::string::npos) << r.output;
}

TEST_F(SecretServiceTest, WithoutAServiceEveryOperationFailsClearly) {
  std::vector<std::string> env = base_env();
  env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir_.path() / "no-bus").string());
  ChildRun r = run({probe(), "--gtest_filter=WithoutBus.*"}, env);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("[  PASSED  ] 1 test"), std::string::npos) << r.output;
}

}  // namespace
}  // namespace kestrin::platform
