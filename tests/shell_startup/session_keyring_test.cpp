// The program started as scripts/run.sh starts it, through scripts/with-session-keyring.sh, on a
// machine without a session bus or a display: it reaches "Backend ready", and the web interface's
// first step of a sign-in, storing the access token, succeeds in the private keyring.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "shell_desktop/headless_child.hpp"
#include "shell_startup/shell_start.hpp"
#include "support/eventually.hpp"
#include "support/http_client.hpp"
#include "support/processes_mentioning.hpp"

namespace vexora_studio::test {
namespace {

using nlohmann::json;

constexpr auto kKeyringStartLimit = std::chrono::seconds(240);

// The reply to command `id`, or null; every other line in between is passed over.
json keyring_start_reply(HeadlessChild& child, int id) {
  for (int i = 0; i < 2000; ++i) {
    json line = child.json_line(std::chrono::seconds(10));
    if (line.is_null()) break;
    if (line.is_object() && line.value("id", -1) == id) return line;
  }
  return nullptr;
}

TEST(SessionKeyring, TheProgramSignsInWithoutASessionBus) {
  ShellStartFolders folders;
  // Whatever ends the test, the private bus and the keyring daemon do not outlive it.
  const kestrin::test::EndProcessesMentioning guard(folders.root().string());
  std::vector<std::string> args = {
      "-u",
      "DBUS_SESSION_BUS_ADDRESS",
      "-u",
      "DISPLAY",
      "-u",
      "WAYLAND_DISPLAY",
      "/bin/bash",
      std::string(KESTRIN_SOURCE_DIR) + "/scripts/with-session-keyring.sh",
      std::string(KESTRIN_BIN_DIR) + "/vexora-studio",
      "--headless"};
  for (auto& a : ShellStartFolders::args(folders.sidecar())) args.push_back(a);
  HeadlessChild child(args, folders.env(), folders.stderr_log().string(), "/usr/bin/env");
  ASSERT_TRUE(child.started());
  child.skip_startup_events = false;
  bool ready = false;
  for (auto until = std::chrono::steady_clock::now() + kKeyringStartLimit;
       !ready && std::chrono::steady_clock::now() < until;) {
    json line = child.json_line(std::chrono::seconds(5));
    ready = line.is_object() && line.value("event", "") == "backend:step-complete" &&
            line.value("payload", json()) == "Backend ready";
  }
  ASSERT_TRUE(ready) << ShellStartFolders::read_file(folders.stderr_log()).substr(0, 20000);

  child.send_line(R"({"id":2,"command":"get_kestrin_http_port","args":{}})");
  json port = keyring_start_reply(child, 2);
  ASSERT_TRUE(port.contains("result") && port["result"].is_number_integer()) << port.dump();
  auto r = kestrin::test::request(port["result"].get<uint16_t>(), "POST", "/auth/access-token",
                                  {{"Content-Type", "application/json"}}, R"({"token":"t-1"})");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"status":"success","message":"Access token stored successfully"})");

  child.close_input();
  EXPECT_EQ(child.wait_exit(std::chrono::seconds(30)), 0);
  // The program's end ends them too.
  EXPECT_TRUE(kestrin::test::eventually(
      [&] { return kestrin::test::processes_mentioning(folders.root().string()).empty(); }));
  const std::string said = ShellStartFolders::read_file(folders.stderr_log());
  const std::string notice =
      "vexora-studio: no session bus answers, so secrets are kept in a "
      "keyring of this program's own in " +
      (folders.app_data() / "keyring").string();
  const size_t at = said.find(notice);
  EXPECT_NE(at, std::string::npos) << said.substr(0, 20000);
  EXPECT_EQ(said.find(notice, at + 1), std::string::npos);
}

}  // namespace
}  // namespace vexora_studio::test
