// Stopping the README's run command as a user stops it: a signal to the command they started
// (kill PID, a service manager, Ctrl-C), not to its process group. On a machine without a
// session bus the command runs the program on a private bus with a keyring daemon; the signal
// reaches the program, which stops in its own way, the command exits with its status, and
// nothing of that data folder is left running (bus, keyring daemon, program).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "shell_desktop/headless_child.hpp"
#include "shell_startup/shell_start.hpp"
#include "support/eventually.hpp"
#include "support/processes_mentioning.hpp"
#include "support/text_files.hpp"

namespace vexora_studio::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kestrin::test::eventually;
using kestrin::test::processes_mentioning;
using nlohmann::json;

bool tools_missing() {
  for (const char* tool : {"dbus-daemon", "dbus-send", "gnome-keyring-daemon", "setsid"}) {
    bool found = false;
    for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
      found = found || fs::exists(fs::path(dir) / tool);
    }
    if (!found) return true;
  }
  return false;
}

// Without a session bus or a display, as on a server.
const std::vector<std::string> kNoDesktop = {"-u", "DBUS_SESSION_BUS_ADDRESS", "-u", "DISPLAY",
                                             "-u", "WAYLAND_DISPLAY"};

std::set<std::string> names_of(const std::vector<uint32_t>& pids) {
  std::set<std::string> names;
  for (uint32_t pid : pids) names.insert(kestrin::test::process_name(pid));
  return names;
}

std::string described(const std::vector<uint32_t>& pids) {
  std::string text;
  for (uint32_t pid : pids)
    text += std::to_string(pid) + " " + kestrin::test::process_name(pid) + "\n";
  return text;
}

// True once nothing mentions the test's folder any more; what was left otherwise.
testing::AssertionResult nothing_left(const fs::path& folder) {
  std::vector<uint32_t> left;
  if (eventually([&] {
        left = processes_mentioning(folder.string());
        return left.empty();
      })) {
    return testing::AssertionSuccess();
  }
  return testing::AssertionFailure() << "still running:\n" << described(left);
}

// The command as the README gives it, `bash scripts/run.sh --headless`, in a copy of the
// repository's layout whose install and build steps have been done already (they would rebuild
// the tree these tests run from): the run and keyring scripts are the repository's own, the build
// folder and uv are this build's.
fs::path repository_copy(const fs::path& at) {
  const fs::path source = KESTRIN_SOURCE_DIR;
  fs::create_directories(at / "scripts");
  for (const char* script : {"run.sh", "with-session-keyring.sh", "install-uv.sh"}) {
    fs::create_symlink(source / "scripts" / script, at / "scripts" / script);
  }
  for (const char* done : {"install-deps.sh", "build.sh"}) {
    kestrin::test::write_text(at / "scripts" / done, "exit 0\n");
  }
  fs::create_symlink(KESTRIN_BUILD_DIR, at / "build");
  std::ifstream versions(source / "scripts" / "install-uv.sh");
  std::string version;
  for (std::string line; std::getline(versions, line);) {
    if (line.starts_with("UV_VERSION=")) version = line.substr(11);
  }
  const fs::path uv_bin = at / ".tools" / ("uv-" + version) / "bin";
  fs::create_directories(uv_bin);
  fs::create_symlink(KESTRIN_UV_PROGRAM, uv_bin / "uv");
  return at / "scripts" / "run.sh";
}

TEST(RunCommandStop, ASigtermToTheCommandStopsTheProgramItsBusAndItsKeyring) {
  if (tools_missing()) GTEST_SKIP() << "dbus or gnome-keyring is missing (scripts/install-deps.sh)";
  ShellStartFolders folders;
  const kestrin::test::EndProcessesMentioning guard(folders.root().string());
  const fs::path run = repository_copy(folders.root() / "repository");
  std::vector<std::string> args = kNoDesktop;
  args.insert(args.end(), {"/bin/bash", run.string(), "--headless"});
  HeadlessChild command(args, folders.env(), folders.stderr_log().string(), "/usr/bin/env");
  ASSERT_TRUE(command.started());
  command.skip_startup_events = false;
  bool ready = false;
  for (auto until = std::chrono::steady_clock::now() + 240s;
       !ready && std::chrono::steady_clock::now() < until;) {
    json line = command.json_line(5s);
    ready = line.is_object() && line.value("event", "") == "backend:step-complete" &&
            line.value("payload", json()) == "Backend ready";
  }
  ASSERT_TRUE(ready) << ShellStartFolders::read_file(folders.stderr_log()).substr(0, 20000);
  // What the command started for this data folder runs: the program on its private bus.
  const std::set<std::string> running = names_of(processes_mentioning(folders.root().string()));
  for (const char* name : {"vexora-studio", "dbus-daemon", "gnome-keyring-d"}) {
    EXPECT_TRUE(running.contains(name)) << name;
  }

  ASSERT_EQ(::kill(command.pid(), SIGTERM), 0);
  EXPECT_EQ(command.wait_exit(120s), 0)
      << ShellStartFolders::read_file(folders.stderr_log()).substr(0, 20000);
  EXPECT_TRUE(nothing_left(folders.root()));
}

// The keyring script alone, around a program that says which signal reached it: each stop
// signal to the script is passed on, the script exits with the program's status, and the bus and
// the keyring daemon end with it.
TEST(RunCommandStop, TheKeyringScriptPassesStopSignalsOnAndEndsWhatItStarted) {
  if (tools_missing()) GTEST_SKIP() << "dbus or gnome-keyring is missing (scripts/install-deps.sh)";
  struct Case {
    const char* name;
    int signal;           // 0: none, the program ends by itself
    std::string reached;  // what the program was told
    int status;
  };
  const Case cases[] = {
      {"SIGTERM", SIGTERM, "TERM", 0},
      {"SIGINT", SIGINT, "INT", 5},
      {"SIGHUP, as a terminal closing sends it", SIGHUP, "TERM", 0},
      {"no signal", 0, "", 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShellStartFolders folders;
    const kestrin::test::EndProcessesMentioning guard(folders.root().string());
    const fs::path program = folders.root() / "program.sh";
    kestrin::test::write_text(program,
                              "trap 'echo TERM > \"$0.told\"; kill $wait_on; exit 0' TERM\n"
                              "trap 'echo INT > \"$0.told\"; kill $wait_on; exit 5' INT\n"
                              "read -r line\n"  // its standard input is the script's
                              "[ \"$line\" = stop-by-yourself ] && exit 7\n"
                              "sleep 1000 & wait_on=$!\n"
                              "touch \"$0.ready\"\n"
                              "wait $wait_on\n");
    std::vector<std::string> args = kNoDesktop;
    args.insert(args.end(),
                {"/bin/bash", std::string(KESTRIN_SOURCE_DIR) + "/scripts/with-session-keyring.sh",
                 "/bin/bash", program.string()});
    HeadlessChild script(args, folders.env(), folders.stderr_log().string(), "/usr/bin/env");
    ASSERT_TRUE(script.started());
    if (c.signal == 0) {
      script.send_line("stop-by-yourself");
    } else {
      script.send_line("wait");
      ASSERT_TRUE(eventually([&] { return fs::exists(program.string() + ".ready"); }, 120s))
          << ShellStartFolders::read_file(folders.stderr_log());
      ASSERT_EQ(::kill(script.pid(), c.signal), 0);
    }
    EXPECT_EQ(script.wait_exit(60s), c.status)
        << ShellStartFolders::read_file(folders.stderr_log());
    if (!c.reached.empty()) {
      EXPECT_EQ(kestrin::test::read_text(program.string() + ".told"), c.reached + "\n");
    }
    EXPECT_TRUE(nothing_left(folders.root()));
  }
}

}  // namespace
}  // namespace vexora_studio::test
