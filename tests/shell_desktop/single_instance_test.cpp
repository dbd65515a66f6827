// One running instance per user: later starts hand their links over and end.
#include "desktop/single_instance.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "headless_child.hpp"
#include "support/run_kestrind.hpp"
#include "support/temp_dir.hpp"

namespace vexora_studio {
namespace {

using nlohmann::json;
using test::HeadlessChild;

class SingleInstanceTest : public ::testing::Test {
 protected:
  SingleInstanceTest() {
    std::filesystem::create_directories(runtime_);
    std::filesystem::permissions(runtime_, std::filesystem::perms::owner_all);
  }
  std::vector<std::string> env() const {
    return {"XDG_RUNTIME_DIR=" + runtime_.string(), "XDG_DATA_HOME=" + (tmp_ / "data").string()};
  }
  kestrin::test::TempDir tmp_{"shell-instance"};
  std::filesystem::path runtime_ = tmp_ / "runtime";
};

TEST_F(SingleInstanceTest, ASecondStartHandsOverOnlyLinksOfTheAppsSchemesAndEnds) {
  HeadlessChild first({"--headless", "vexora-studio://open?project=first", "mailto:a@b.c"}, env());
  first.send_line(R"({"id":1,"command":"plugin:deep-link|get_current"})");
  ASSERT_EQ(first.json_line(),
            (json{{"id", 1}, {"result", json::array({"vexora-studio://open?project=first"})}}));
  ASSERT_TRUE(std::filesystem::exists(runtime_ / "com.vexora.studio" / "instance.sock"));

  // A start that hands over says so, with the running copy's process id: one line on standard
  // error, and headless one JSON line on standard output.
  const std::string told =
      fmt::format("Vexora Studio is already running (process {}); this start was handed over to it",
                  first.pid());
  const std::filesystem::path err = tmp_ / "second-stderr.log";
  auto expect_told = [&](HeadlessChild& start) {
    EXPECT_EQ(start.json_line(), (json{{"event", "single-instance:handed-over"},
                                       {"payload", {{"message", told}, {"pid", first.pid()}}}}));
    EXPECT_EQ(start.line(std::chrono::milliseconds(100)), std::nullopt);
    EXPECT_EQ(start.wait_exit(), 0);
    std::ifstream in(err);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "vexora-studio: " + told + "\n");
  };

  // Foreign schemes, look-alikes and plain arguments are never acted on.
  HeadlessChild foreign({"--headless", "evil://x", "file:///etc/passwd", "vexora-studiox://y",
                         "--resources-path=/tmp", "vexora-studio"},
                        env(), err.string());
  expect_told(foreign);

  HeadlessChild second(
      {"--headless", "evil://x", "VEXORA-STUDIO://open?project=2", "desktop://home"}, env(),
      err.string());
  expect_told(second);

  // The foreign hand-over sent nothing: the first line is the second's event.
  EXPECT_EQ(first.json_line(),
            (json{{"event", "deep-link:new-url"},
                  {"payload", json::array({"VEXORA-STUDIO://open?project=2", "desktop://home"})}}));
  first.send_line(R"({"id":2,"command":"plugin:deep-link|get_current"})");
  EXPECT_EQ(first.json_line(),
            (json{{"id", 2},
                  {"result", json::array({"VEXORA-STUDIO://open?project=2", "desktop://home"})}}));
  first.close_input();
  EXPECT_EQ(first.wait_exit(), 0);
  // The socket goes with the instance, so the next start is a first one.
  EXPECT_FALSE(std::filesystem::exists(runtime_ / "com.vexora.studio" / "instance.sock"));
  HeadlessChild next({"--headless"}, env());
  next.send_line(R"({"id":3,"command":"plugin:app|name"})");
  EXPECT_EQ(next.json_line(), (json{{"id", 3}, {"result", "Vexora Studio"}}));
}

// The backend alone takes no hand-over: a start of the program on its folder is told which
// process uses it and ends before it writes anything there (its logs, its device id).
TEST_F(SingleInstanceTest, AStartOnAFolderThatTheBackendAloneHoldsIsRefusedAndWritesNothing) {
  const auto app = tmp_ / "data" / "com.vexora.studio";
  kestrin::test::Running backend(tmp_.path(), {"--app-data", app.string()});
  ASSERT_NE(backend.port(), 0);
  const std::filesystem::path err = tmp_ / "refused-stderr.log";
  HeadlessChild refused({"--headless"}, env(), err.string());
  EXPECT_EQ(refused.wait_exit(), 1);
  std::ifstream in(err);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "vexora-studio: The data folder " + app.string() + " is in use by " +
                            std::string(KESTRIN_BIN_DIR) + "/kestrind (process " +
                            std::to_string(backend.pid()) +
                            "); only one program can use a data folder at a time\n");
  EXPECT_EQ(refused.line(std::chrono::milliseconds(100)), std::nullopt);
  for (const char* name : {"logs", ".device_id", ".studio"}) {
    EXPECT_FALSE(std::filesystem::exists(app / name)) << name;
  }
  EXPECT_FALSE(std::filesystem::exists(runtime_ / "com.vexora.studio" / "instance.sock"));
}

TEST_F(SingleInstanceTest, AListenerIgnoresMalformedHandOversAndKeepsServing) {
  const auto folder = desktop::instance_folder(runtime_, "com.test.instance");
  auto claimed = desktop::claim_single_instance(folder, {{"prog"}, "/"});
  ASSERT_TRUE(claimed.has_value()) << claimed.error();
  ASSERT_NE(claimed->listener, nullptr);
  std::vector<desktop::SecondStart> seen;
  std::mutex mu;
  std::jthread server([&](std::stop_token st) {
    claimed->listener->serve(st, [&](desktop::SecondStart s) {
      std::lock_guard lock(mu);
      seen.push_back(std::move(s));
    });
  });
  for (std::string junk : {"not json", R"({"args":"x","cwd":"/"})", R"({"args":[1],"cwd":"/"})"}) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = (folder / "instance.sock").string();
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(::write(fd, junk.data(), junk.size()), static_cast<ssize_t>(junk.size()));
    ::shutdown(fd, SHUT_WR);
    char c;
    while (::read(fd, &c, 1) > 0) {
    }
    ::close(fd);
  }
  auto again = desktop::claim_single_instance(folder, {{"prog", "vexora-studio://x"}, "/work"});
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(again->listener, nullptr);
  // The listener runs in this process.
  EXPECT_EQ(again->running_pid, std::optional<int>(::getpid()));
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].args, (std::vector<std::string>{"prog", "vexora-studio://x"}));
  EXPECT_EQ(seen[0].cwd, "/work");
}

TEST_F(SingleInstanceTest, AFolderOthersCanEnterIsRefused) {
  const auto folder = runtime_ / "shared";
  std::filesystem::create_directories(folder);
  std::filesystem::permissions(folder, std::filesystem::perms::all);
  auto claimed = desktop::claim_single_instance(folder, {{"prog"}, "/"});
  ASSERT_FALSE(claimed.has_value());
  EXPECT_NE(claimed.error().find("not a folder private to this user"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(folder / "instance.sock"));
}

}  // namespace
}  // namespace vexora_studio

namespace vexora_studio {
namespace {

// Run as root, the test can be another user: a peer of another uid is refused even when the
// socket is reachable to it.
TEST(SingleInstanceUserTest, AHandOverFromAnotherUserIsRefused) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  kestrin::test::TempDir tmp("shell-instance-uid");
  const auto folder = tmp / "instance";
  auto claimed = desktop::claim_single_instance(folder, {{"prog"}, "/"});
  ASSERT_TRUE(claimed.has_value()) << claimed.error();
  ASSERT_NE(claimed->listener, nullptr);
  namespace fs = std::filesystem;
  for (const auto& p : {tmp.path(), folder, folder / "instance.sock"}) {
    fs::permissions(p, fs::perms::all);
  }
  std::atomic<int> seen{0};
  std::jthread server([&](std::stop_token st) {
    claimed->listener->serve(st, [&](desktop::SecondStart) { ++seen; });
  });
  const std::string msg = R"({"args":["prog","vexora-studio://x"],"cwd":"/"})";
  const std::string path = (folder / "instance.sock").string();
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) ::_exit(3);
    // The listener may refuse this peer before the hand-over is written: a closed connection is
    // that refusal, not a failure to reach the socket (and must not end the child by SIGPIPE).
    if (::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(msg.size())) {
      ::_exit(errno == EPIPE || errno == ECONNRESET ? 0 : 4);
    }
    ::shutdown(fd, SHUT_WR);
    char c;
    while (::read(fd, &c, 1) > 0) {
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the other user could not reach the socket";
  // The same hand-over from this user is taken.
  fs::permissions(folder, fs::perms::owner_all);
  auto mine = desktop::claim_single_instance(folder, {{"prog", "vexora-studio://x"}, "/"});
  ASSERT_TRUE(mine.has_value()) << mine.error();
  EXPECT_EQ(mine->listener, nullptr);
  EXPECT_EQ(seen.load(), 1);
}

}  // namespace
}  // namespace vexora_studio
