// The backend executable and the operating system's credential store: where no session bus
// answers, the token and credential routes answer 503 with what is missing and how to start it;
// behind scripts/with-session-keyring.sh, which then starts a private bus with a keyring in the
// data folder, signing in works and the token outlives the process. Each backend runs with exactly
// the environment a test gives it (no bus address, no display), with HOME and the XDG folders in a
// temporary folder, so nothing touches the keyring of whoever runs the tests.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "platform/secret_store.hpp"
#include "support/eventually.hpp"
#include "support/http_client.hpp"
#include "support/run_kestrind.hpp"
#include "support/temp_dir.hpp"

namespace kestrin {
namespace {

namespace fs = std::filesystem;
using test::HeaderList;
using test::Running;

const std::string kMissingStore =
    "Keyring error: " + std::string(platform::missing_secret_store_advice());

bool on_path(const std::string& name) {
  std::stringstream dirs(getenv("PATH") != nullptr ? getenv("PATH") : "");
  for (std::string d; std::getline(dirs, d, ':');) {
    if (!d.empty() && ::access((fs::path(d) / name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

class CredentialStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"home", "data", "runtime"}) {
      fs::create_directories(scratch_ / d);
      fs::permissions(scratch_ / d, fs::perms::owner_all);
    }
  }

  // No DBUS_SESSION_BUS_ADDRESS and no DISPLAY: no bus answers, and none can be launched.
  std::vector<std::string> env() const {
    return {"PATH=" + std::string(getenv("PATH") != nullptr ? getenv("PATH") : "/usr/bin:/bin"),
            "HOME=" + (scratch_ / "home").string(), "XDG_DATA_HOME=" + (scratch_ / "data").string(),
            "XDG_RUNTIME_DIR=" + (scratch_ / "runtime").string(), "LANG=C.UTF-8"};
  }
  fs::path app_data() const { return scratch_ / "data" / "com.vexora.studio"; }

  static test::HttpReply send(uint16_t port, std::string_view method, std::string_view target,
                              std::string_view body = {}) {
    HeaderList headers{{"X-User-Id", "user_ab-12"}};
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return test::request(port, method, target, headers, body);
  }
  static std::string error_of(const test::HttpReply& r) {
    auto doc = nlohmann::json::parse(r.body, nullptr, false);
    return doc.is_object() && doc.contains("error") ? doc["error"].get<std::string>() : r.body;
  }

  test::TempDir scratch_{"credential-store"};
};

TEST_F(CredentialStoreTest, WithoutASessionBusTheRoutesSayWhatIsMissing) {
  const fs::path err = scratch_ / "stderr.txt";
  Running backend(scratch_.path(), {}, {.env = env(), .stderr_file = err});
  ASSERT_NE(backend.port(), 0) << test::slurp_file(err);
  struct Case {
    std::string method, target, body, error;
  };
  const Case cases[] = {
      {"POST", "/auth/access-token", R"({"token":"t"})", kMissingStore},
      {"GET", "/auth/access-token", "", kMissingStore},
      {"DELETE", "/auth/access-token", "", kMissingStore},
      {"POST", "/auth/refresh-token", R"({"token":"r"})", kMissingStore},
      {"GET", "/auth/refresh-token", "", kMissingStore},
      {"GET", "/api/credentials/user", "", kMissingStore},
      {"POST", "/api/credentials/user", R"({"name":"api key","value":"v"})",
       "Failed to save secret: " + kMissingStore},
      // Without the store's answer a name could only read as not found.
      {"DELETE", "/api/credentials/user/API_KEY", "", "Failed to delete secret: " + kMissingStore},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = send(backend.port(), c.method, c.target, c.body);
    EXPECT_EQ(r.status, 503) << r.body;
    EXPECT_EQ(error_of(r), c.error);
  }
  // Bodies the routes refuse are answered as before, without asking for the store.
  EXPECT_EQ(send(backend.port(), "POST", "/api/credentials/user", R"({"name":"1KEY","value":"v"})")
                .status,
            422);
  backend.end(SIGTERM);
  // The log keeps the bus's own account of the failure.
  EXPECT_NE(test::slurp_file(err).find("no Secret Service answers on the session bus: "),
            std::string::npos)
      << test::slurp_file(err);
}

TEST_F(CredentialStoreTest, BehindTheKeyringScriptSignInWorksAndOutlivesTheProcess) {
  for (const char* tool : {"dbus-run-session", "gnome-keyring-daemon", "dbus-send"}) {
    if (!on_path(tool)) GTEST_SKIP() << tool << " is not installed (scripts/install-deps.sh)";
  }
  const std::vector<std::string> wrapper = {
      "/bin/bash", std::string(KESTRIN_SOURCE_DIR) + "/scripts/with-session-keyring.sh"};
  const fs::path err = scratch_ / "stderr.txt";
  const std::string notice =
      "vexora-studio: no session bus answers, so secrets are kept in a "
      "keyring of this program's own in " +
      (app_data() / "keyring").string() +
      "; it has no password and is protected only by the permissions of "
      "that folder, as a desktop keyring without a login password is.";
  {
    Running backend(scratch_.path(), {}, {.wrapper = wrapper, .env = env(), .stderr_file = err});
    ASSERT_NE(backend.port(), 0) << test::slurp_file(err);
    auto r = send(backend.port(), "POST", "/auth/access-token", R"({"token":"signed-in"})");
    EXPECT_EQ(r.status, 200) << r.body << test::slurp_file(err);
    EXPECT_EQ(r.body, R"({"status":"success","message":"Access token stored successfully"})");
    r = send(backend.port(), "POST", "/api/credentials/user", R"({"name":"api key","value":"v"})");
    EXPECT_EQ(r.status, 201) << r.body;
    backend.end(SIGTERM, /*whole_group=*/true);
  }
  const std::string said = test::slurp_file(err);
  const size_t at = said.find(notice);
  EXPECT_NE(at, std::string::npos) << said;
  EXPECT_EQ(said.find(notice, at + 1), std::string::npos) << said;
  // The keyring lies in the data folder, readable by its owner alone.
  EXPECT_TRUE(fs::exists(app_data() / "keyring/keyrings/login.keyring"));
  EXPECT_EQ(fs::status(app_data() / "keyring").permissions() & fs::perms::all,
            fs::perms::owner_all);

  // A later start unlocks the same keyring: the token and the secret's name are there.
  Running again(scratch_.path(), {}, {.wrapper = wrapper, .env = env(), .stderr_file = err});
  ASSERT_NE(again.port(), 0) << test::slurp_file(err);
  auto r = send(again.port(), "GET", "/auth/access-token");
  EXPECT_EQ(r.status, 200) << r.body << test::slurp_file(err);
  EXPECT_EQ(r.body, R"({"status":"success","token":"signed-in"})");
  r = send(again.port(), "GET", "/api/credentials/user");
  EXPECT_EQ(r.body, R"({"secrets":[{"name":"API_KEY"}]})");
  again.end(SIGTERM, /*whole_group=*/true);
}

}  // namespace
}  // namespace kestrin
