// vexora-studio --headless run from a copy of itself in a temp folder, so that an update replaces
// that copy. Without a uv sidecar the start-up stops early; the commands still answer.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "desktop/updater.hpp"
#include "fakes/fake_update_server.hpp"
#include "shell_desktop/headless_child.hpp"
#include "support/eventually.hpp"
#include "support/run_kestrind.hpp"
#include "support/temp_dir.hpp"

namespace vexora_studio::test {
namespace {

namespace fs = std::filesystem;
using kestrin::fakes::FakeUpdateServer;
using nlohmann::json;

constexpr std::string_view kStep = "backend:step-complete";

// The restarted program: says how it was started on the front end's standard output.
constexpr std::string_view kNewProgram =
    "#!/bin/sh\n"
    "printf '{\"event\":\"restarted\",\"payload\":\"%s\"}\\n' \"$*\"\n";

// The bytes need not form a real library: the restarted program is a shell script that does not
// load it, and the tests only compare the file's content.
constexpr std::string_view kNewModule = "the new window module";

// Gives each test its own folder with a copy of the program and its window module, and a server
// that offers 0.0.98. A test starts the copy with start, drives it with install, and then looks at
// the files in the folder.
class InstallFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = tmp_ / "app" / "vexora-studio";
    module_ = tmp_ / "app" / "libvexora-window.so";
    fs::create_directories(program_.parent_path());
    fs::copy_file(fs::path(KESTRIN_BIN_DIR) / "vexora-studio", program_);
    fs::permissions(program_, static_cast<fs::perms>(0755));
    fs::copy_file(fs::path(KESTRIN_BIN_DIR) / "libvexora-window.so", module_);
    // Read before any run, so that the failure cases can compare the files byte for byte with what
    // was there.
    original_ = kestrin::test::slurp_file(program_);
    original_module_ = kestrin::test::slurp_file(module_);
    server_.offer("0.0.98", new_package());
  }

  // The entry names are the names of the installed files that the package replaces.
  static std::string new_package() {
    return desktop::pack_update_package({{"vexora-studio", std::string(kNewProgram)},
                                         {"libvexora-window.so", std::string(kNewModule)}});
  }

  // env is taken by value, so the variables added here do not pile up in a caller's list. The
  // runtime and data folders point into tmp_, which keeps a run apart from the user's own.
  std::unique_ptr<HeadlessChild> start(std::vector<std::string> env) {
    env.push_back("XDG_RUNTIME_DIR=" + (tmp_ / "runtime").string());
    env.push_back("XDG_DATA_HOME=" + (tmp_ / "data").string());
    env.push_back("VEXORA_STUDIO_UPDATE_ALLOW_LOOPBACK_HTTP=1");
    fs::create_directories(tmp_ / "runtime");
    // Nothing creates the "none" path, so the start-up ends with the missing sidecar event that
    // install waits for. Passing program_ runs the copy, so an update does not overwrite the built
    // binary.
    auto child = std::make_unique<HeadlessChild>(
        std::vector<std::string>{"--headless", "--sidecar-path", (tmp_ / "none").string()}, env,
        (tmp_ / "stderr.log").string(), program_.string());
    // install waits for one of the start-up events and would miss it if they were skipped.
    child->skip_startup_events = false;
    return child;
  }

  // An empty pubkey still sets the variable, to nothing, which the "no key" case uses.
  std::vector<std::string> configured(std::string pubkey) const {
    return {"VEXORA_STUDIO_UPDATE_ENDPOINTS=" + server_.manifest_url(),
            "VEXORA_STUDIO_UPDATE_PUBKEY=" + pubkey};
  }

  // At most one of reply and restarted is set, as install returns at the first of them. Both stay
  // empty when the output ends before either.
  struct Seen {
    std::vector<std::string> steps;  // the step texts after the command was sent
    std::optional<json> reply;
    std::optional<std::string> restarted;  // the restarted program's arguments
  };

  // Sends install_update_now and reads until its answer, the restart, or the end of the output.
  static Seen install(HeadlessChild& child) {
    // The start-up's own steps come first; they end with the missing sidecar.
    while (true) {
      json line = child.json_line(std::chrono::seconds(60));
      if (line.is_null()) return {};
      if (line.value("event", "") == "backend:installation-incomplete") break;
    }
    child.send_line(R"({"id":7,"command":"install_update_now"})");
    Seen seen;
    while (true) {
      json line = child.json_line(std::chrono::seconds(60));
      if (line.is_null()) return seen;
      // Events carry no id, and this is the only command sent so far, so the first line with an id
      // is its answer.
      if (line.contains("id")) {
        seen.reply = line;
        return seen;
      }
      const std::string event = line.value("event", "");
      if (event == kStep) seen.steps.push_back(line["payload"].get<std::string>());
      // This event is printed by the script in kNewProgram, so seeing it proves that the new file
      // was really run.
      if (event == "restarted") {
        seen.restarted = line["payload"].get<std::string>();
        return seen;
      }
    }
  }

  kestrin::test::TempDir tmp_{"install-flow"};
  fs::path program_;
  fs::path module_;
  std::string original_;
  std::string original_module_;
  FakeUpdateServer server_;
};

TEST_F(InstallFlowTest, ASignedUpdateReplacesTheProgramAndRestartsIntoIt) {
  auto child = start(configured(server_.public_key_base64()));
  Seen seen = install(*child);
  ASSERT_FALSE(seen.reply.has_value()) << seen.reply->dump();
  ASSERT_TRUE(seen.restarted.has_value());
  // The restart must hand on the arguments unchanged, or the new program would leave headless mode
  // or use another sidecar path.
  EXPECT_EQ(*seen.restarted, "--headless --sidecar-path " + (tmp_ / "none").string());
  EXPECT_EQ(seen.steps,
            (std::vector<std::string>{"Downloading update", "Update installed. Restarting."}));
  EXPECT_EQ(kestrin::test::slurp_file(program_), kNewProgram);
  EXPECT_EQ(kestrin::test::slurp_file(module_), kNewModule);
  struct stat st {};
  ASSERT_EQ(::stat(program_.c_str(), &st), 0);
  // The mask drops the file type and keeps the permission bits together with setuid, setgid and
  // sticky, so a stray special bit would fail here too.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // The restarted program took over the process itself.
  EXPECT_EQ(child->wait_exit(std::chrono::seconds(30)), 0);
}

TEST_F(InstallFlowTest, FailuresAnswerTheirTextAndLeaveTheProgramUntouched) {
  struct Case {
    std::string name;
    std::vector<std::string> env;
    std::function<void(FakeUpdateServer&)> arrange;
    // The complete error text, since it is compared for equality and not as a prefix.
    std::string error_prefix;
    // True where the check found an update and the install then failed. The step is announced
    // before the signature or the missing key is dealt with, so those two failures still show it.
    bool downloading_step;
  };
  const std::string key = server_.public_key_base64();
  const Case cases[] = {
      {"no endpoints",
       {},
       nullptr,
       "Failed to get updater: the updater does not have any endpoints set",
       false},
      {"nothing offered", configured(key),
       [](FakeUpdateServer& s) { s.offer("0.0.97", new_package()); },
       "No update available to install", false},
      {"endpoint fault", configured(key), [](FakeUpdateServer& s) { s.set_manifest_status(500); },
       "Update check failed: the update endpoint answered 500 Internal Server Error", false},
      {"bad signature", configured(key), [](FakeUpdateServer& s) { s.set_bad_signature(true); },
       "Update install failed: the update's signature does not match the configured public key",
       true},
      {"no key", configured(""), nullptr,
       "Update install failed: no public key is configured to verify updates, so none is "
       "installed",
       true},
      {"limit passed",
       [&] {
         // The check may take 300 ms, and the slowed manifest takes longer than that, so the limit
         // ends the check before a version is known.
         auto env = configured(key);
         env.push_back("VEXORA_STUDIO_UPDATE_INSTALL_CHECK_TIMEOUT_MS=300");
         return env;
       }(),
       [](FakeUpdateServer& s) { s.set_slow_manifest(true); }, "Update check timed out", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one server, so each setting is put back before arrange changes it. Otherwise
    // the 500 of the endpoint fault would also fail the check in the next case.
    server_.offer("0.0.98", new_package());
    server_.set_bad_signature(false);
    server_.set_manifest_status(200);
    server_.set_slow_manifest(false);
    if (c.arrange) c.arrange(server_);
    // Each case runs the same copy again, which works because the case before it had to leave the
    // file unchanged.
    auto child = start(c.env);
    Seen seen = install(*child);
    ASSERT_TRUE(seen.reply.has_value());
    EXPECT_EQ((*seen.reply)["id"], 7);
    EXPECT_EQ((*seen.reply)["error"], c.error_prefix) << seen.reply->dump();
    EXPECT_EQ(seen.steps, c.downloading_step ? std::vector<std::string>{"Downloading update"}
                                             : std::vector<std::string>{});
    EXPECT_EQ(kestrin::test::slurp_file(program_), original_);
    EXPECT_EQ(kestrin::test::slurp_file(module_), original_module_);
    // The program goes on: it still answers.
    child->send_line(R"({"id":8,"command":"get_startup_events"})");
    json again;
    do {
      // Events that come before the answer are passed over. A null line is not an object, so the
      // loop also stops when no more output arrives.
      again = child->json_line(std::chrono::seconds(30));
    } while (again.is_object() && !again.contains("id"));
    EXPECT_EQ(again.value("id", 0), 8) << again.dump();
  }
}

// A swap of the program and its module cut short after its record was written, while the old
// program still stood in its place: the next start of that old program finishes the swap and
// starts the new program instead of going on beside the new module.
TEST_F(InstallFlowTest, TheNextStartFinishesASwapCutShortAndStartsTheNewProgram) {
  const fs::path folder = program_.parent_path();
  std::ofstream(folder / desktop::staged_update_name("vexora-studio")) << kNewProgram;
  // An ofstream creates files without execute permission, so the staged script is given it here.
  fs::permissions(folder / desktop::staged_update_name("vexora-studio"),
                  static_cast<fs::perms>(0755));
  std::ofstream(folder / desktop::staged_update_name("libvexora-window.so")) << kNewModule;
  // The record lists the final names, one per line, not the staged ones.
  std::ofstream(folder / desktop::kUpdateRecordName) << "vexora-studio\nlibvexora-window.so\n";
  // No update endpoint or key is set: finishing the swap takes only what already lies in the
  // folder.
  auto child = start({});
  std::optional<std::string> restarted;
  // Other events of the old program are passed over; a null line ends the search with restarted
  // still empty.
  for (json line = child->json_line(std::chrono::seconds(60)); !line.is_null();
       line = child->json_line(std::chrono::seconds(60))) {
    if (line.value("event", "") == "restarted") {
      restarted = line["payload"].get<std::string>();
      break;
    }
  }
  ASSERT_TRUE(restarted.has_value()) << kestrin::test::slurp_file(tmp_ / "stderr.log");
  EXPECT_EQ(*restarted, "--headless --sidecar-path " + (tmp_ / "none").string());
  EXPECT_EQ(child->wait_exit(std::chrono::seconds(30)), 0);
  EXPECT_EQ(kestrin::test::slurp_file(program_), kNewProgram);
  EXPECT_EQ(kestrin::test::slurp_file(module_), kNewModule);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(folder)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  // Directory order is unspecified, hence the sort. An exact match on two names shows that the
  // staged files and the record are gone, so a later start finds no swap to finish.
  EXPECT_EQ(left, (std::vector<std::string>{"libvexora-window.so", "vexora-studio"}));
}

}  // namespace
}  // namespace vexora_studio::test
