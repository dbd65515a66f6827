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
#include <sstream>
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
// folder and uv are this build's. The steps left say on standard output what the real ones say
// there when they have little to do: uv's version as it is installed, the build's progress.
fs::path repository_copy(const fs::path& at) {
  const fs::path source = KESTRIN_SOURCE_DIR;
  fs::create_directories(at / "scripts");
  for (const char* script : {"run.sh", "with-session-keyring.sh", "install-uv.sh"}) {
    fs::create_symlink(source / "scripts" / script, at / "scripts" / script);
  }
  kestrin::test::write_text(at / "scripts" / "install-deps.sh",
                            "echo 'Installed uv in .tools/uv-0.10.12/bin: uv 0.10.12'\n");
  kestrin::test::write_text(at / "scripts" / "build.sh",
                            "echo '[1/142] Building CXX object src-shell/app/run.cpp.o'\n"
                            "echo 'ninja: no work to do.'\n");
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

// Standard output carries the program's JSON lines from the first line on, whatever the steps
// before it print. A SIGTERM to the command stops the program, which says why; a kill -9 of the
// program is told by the command, which exits as a shell does.
TEST(RunCommandStop, ASigtermToTheCommandStopsTheProgramItsBusAndItsKeyring) {
  if (tools_missing()) GTEST_SKIP() << "dbus or gnome-keyring is missing (scripts/install-deps.sh)";
  struct Case {
    const char* name;
    int signal;
    bool to_the_program;  // else to the command
    int status;
    std::string said;  // on standard error
  };
  const Case cases[] = {
      {"SIGTERM to the command", SIGTERM, false, 0,
       "vexora-studio: signal 15 (SIGTERM) received; stopping.\n"},
      {"kill -9 of the program", SIGKILL, true, 137,
       "vexora-studio was killed by signal 9 (KILL)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShellStartFolders folders;
    const kestrin::test::EndProcessesMentioning guard(folders.root().string());
    const fs::path run = repository_copy(folders.root() / "repository");
    std::vector<std::string> args = kNoDesktop;
    args.insert(args.end(), {"/bin/bash", run.string(), "--headless"});
    HeadlessChild command(args, folders.env(), folders.stderr_log().string(), "/usr/bin/env");
    ASSERT_TRUE(command.started());
    command.skip_startup_events = false;
    bool ready = false;
    std::vector<std::string> not_json;
    for (auto until = std::chrono::steady_clock::now() + 240s;
         !ready && std::chrono::steady_clock::now() < until;) {
      json line = command.json_line(5s);
      if (!line.is_null() && !line.is_object()) not_json.push_back(line.dump());
      ready = line.is_object() && line.value("event", "") == "backend:step-complete" &&
              line.value("payload", json()) == "Backend ready";
    }
    ASSERT_TRUE(ready) << ShellStartFolders::read_file(folders.stderr_log()).substr(0, 20000);
    EXPECT_EQ(not_json, std::vector<std::string>{});
    // What the steps before the program said stands on standard error.
    const std::string before = ShellStartFolders::read_file(folders.stderr_log());
    EXPECT_TRUE(before.starts_with("Installed uv in .tools/uv-0.10.12/bin: uv 0.10.12\n[1/142] "))
        << before.substr(0, 2000);
    // What the command started for this data folder runs: the program on its private bus.
    const std::vector<uint32_t> pids = processes_mentioning(folders.root().string());
    const std::set<std::string> running = names_of(pids);
    for (const char* name : {"vexora-studio", "dbus-daemon", "gnome-keyring-d"}) {
      EXPECT_TRUE(running.contains(name)) << name;
    }

    pid_t target = command.pid();
    if (c.to_the_program) {
      for (uint32_t pid : pids) {
        if (kestrin::test::process_name(pid) == "vexora-studio") target = static_cast<pid_t>(pid);
      }
      ASSERT_NE(target, command.pid());
    }
    ASSERT_EQ(::kill(target, c.signal), 0);
    EXPECT_EQ(command.wait_exit(120s), c.status)
        << ShellStartFolders::read_file(folders.stderr_log()).substr(0, 20000);
    const std::string said = ShellStartFolders::read_file(folders.stderr_log());
    EXPECT_NE(said.find(c.said), std::string::npos) << said.substr(0, 20000);
    EXPECT_TRUE(nothing_left(folders.root()));
    // Standard output stayed the program's lines to the end.
    for (json line; !(line = command.json_line(1s)).is_null();) {
      EXPECT_TRUE(line.is_object()) << line.dump();
    }
  }
}

// The keyring script alone, around a program that says which signal reached it: each stop
// signal to the script is passed on, the script exits with the program's status, and the bus and
// the keyring daemon end with it. A program killed by a signal is told on standard error, with a
// session bus of the user's as without one.
TEST(RunCommandStop, TheKeyringScriptPassesStopSignalsOnAndEndsWhatItStarted) {
  if (tools_missing()) GTEST_SKIP() << "dbus or gnome-keyring is missing (scripts/install-deps.sh)";
  struct Case {
    const char* name;
    int signal;           // 0: none, the program ends by itself
    std::string reached;  // what the program was told
    int status;
    bool to_the_program = false;  // the signal goes to the program, not to the script
    bool bus = false;             // under a session bus that answers
  };
  const std::string killed = "bash was killed by signal 9 (KILL)\n";
  const Case cases[] = {
      {"SIGTERM", SIGTERM, "TERM", 0},
      {"SIGINT", SIGINT, "INT", 5},
      {"SIGHUP, as a terminal closing sends it", SIGHUP, "TERM", 0},
      {"no signal", 0, "", 7},
      {"the program killed", SIGKILL, "", 137, true},
      {"the program killed, under a session bus", SIGKILL, "", 137, true, true},
      {"SIGTERM, under a session bus", SIGTERM, "TERM", 0, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShellStartFolders folders;
    const kestrin::test::EndProcessesMentioning guard(folders.root().string());
    const fs::path program = folders.root() / "program.sh";
    kestrin::test::write_text(
        program,
        "trap 'echo TERM > \"$0.told\"; kill $wait_on; exit 0' TERM\n"
        "trap 'echo INT > \"$0.told\"; kill $wait_on; exit 5' INT\n"
        "read -r line\n"  // its standard input is the script's
        "[ \"$line\" = stop-by-yourself ] && exit 7\n"
        "sleep 1000 & wait_on=$!\n"
        // its own process, its parent and its child, once it waits
        "echo \"$$ $PPID $wait_on\" > \"$0.pids\" && mv \"$0.pids\" \"$0.ready\"\n"
        "wait $wait_on\n");
    std::vector<std::string> args = kNoDesktop;
    // The bus's own session runs the script, which then finds a bus that answers.
    if (c.bus) args.insert(args.end(), {"dbus-run-session", "--"});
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
      // The program's parent is the script (under a session bus, the child of the bus's own
      // session program).
      std::istringstream pids(kestrin::test::read_text(program.string() + ".ready"));
      pid_t program_pid = 0, script_pid = 0, sleep_pid = 0;
      pids >> program_pid >> script_pid >> sleep_pid;
      ASSERT_GT(program_pid, 0);
      if (!c.bus) {
        EXPECT_EQ(script_pid, script.pid());
      }
      ASSERT_EQ(::kill(c.to_the_program ? program_pid : script_pid, c.signal), 0);
      // A program killed so leaves its own child behind; the real one's children die with it.
      if (c.to_the_program) ::kill(sleep_pid, SIGKILL);
    }
    EXPECT_EQ(script.wait_exit(60s), c.status)
        << ShellStartFolders::read_file(folders.stderr_log());
    const std::string said = ShellStartFolders::read_file(folders.stderr_log());
    EXPECT_EQ(said.find(killed) != std::string::npos, c.status == 137) << said;
    if (!c.reached.empty()) {
      EXPECT_EQ(kestrin::test::read_text(program.string() + ".told"), c.reached + "\n");
    }
    EXPECT_TRUE(nothing_left(folders.root()));
  }
}

}  // namespace
}  // namespace vexora_studio::test
