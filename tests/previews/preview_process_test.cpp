/*
 * Tests what a preview needs around its process: a port, checked environment variables and a
 * record of its pid and port. The port tests hold a real listener or run several threads against
 * one PortReservations, whose leases keep a port taken until they are released. The variable tests
 * pass names to check_preview_env_vars and look at the error text. The record test writes to the
 * project's metadata and starts no process.
 */
#include "previews/preview_process/preview_process.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <set>
#include <thread>
#include <vector>

#include "fixture.hpp"
#include "platform/ports.hpp"
#include "previews/start_preview/start_preview.hpp"

namespace kestrin::test {
namespace {

using namespace std::chrono_literals;

// A listener on 127.0.0.1 at a port the system chose.
struct Listener {
  // Close-on-exec keeps the socket out of programs started meanwhile, which would otherwise hold
  // the port open after this object is gone.
  platform::UniqueFd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  uint16_t port = 0;
  Listener() {
    // The zeroed address leaves the port at 0, which makes bind choose a free one. getsockname
    // then reads back which port it was.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd.get(), 8), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
};

TEST(PortReservationsTest, ABusyPortIsSkippedAndNeverHandedOutAsAFallback) {
  Listener busy;
  pp::PortReservations ports;
  EXPECT_FALSE(platform::loopback_port_free(busy.port));
  // The range holds the busy port alone, so the right answer is no lease, not a port that cannot
  // be bound.
  EXPECT_FALSE(ports.allocate({}, busy.port, busy.port, 100ms).has_value());

  const auto next = static_cast<uint16_t>(busy.port + 1);
  // The rest needs exactly one free port in the range. If another program has it, the test can
  // prove nothing and is skipped.
  if (!platform::loopback_port_free(next)) GTEST_SKIP() << "port " << next << " is in use";
  auto lease = ports.allocate({}, busy.port, next, 100ms);
  ASSERT_TRUE(lease.has_value());
  EXPECT_EQ(lease->port(), next);
  // Leased ports and recorded ones are not free for another start.
  EXPECT_FALSE(ports.allocate({}, busy.port, next, 100ms).has_value());
  lease->release();
  // The lease is gone by now, so it is the list of recorded ports that rules this one out. The
  // next call has the same range and an empty list, and succeeds.
  EXPECT_FALSE(ports.allocate({next}, busy.port, next, 100ms).has_value());
  EXPECT_TRUE(ports.allocate({}, busy.port, next, 100ms).has_value());
}

TEST(PortReservationsTest, StartsAtTheSameMomentNeverShareAPort) {
  pp::PortReservations ports;
  constexpr int kStarts = 8;
  // Sized before the threads start: each thread writes its own element, so no lock is needed and
  // nothing moves. The leases stay alive until the check, so a port cannot be given back and
  // rightly handed out again.
  std::vector<std::optional<pp::PortLease>> leases(kStarts);
  std::vector<std::jthread> threads;
  for (int i = 0; i < kStarts; ++i) {
    threads.emplace_back([&, i] { leases[i] = ports.allocate({}, 8050, 9050, 100ms); });
  }
  // Destroying the threads joins them, so all leases are written before they are read.
  threads.clear();
  std::set<uint16_t> seen;
  for (const auto& l : leases) {
    ASSERT_TRUE(l.has_value());
    EXPECT_TRUE(seen.insert(l->port()).second) << "port " << l->port() << " handed out twice";
  }
}

TEST(PreviewEnvVarsTest, OnlyPlainNamesThatTheBackendDoesNotSetItselfPass) {
  namespace sp = previews::start_preview;
  // What runs (program, interpreter, libraries, packages), names that are no identifier, and the
  // variables the backend sets for the preview.
  for (const char* name : {"LD_PRELOAD",
                           "LD_LIBRARY_PATH",
                           "PYTHONPATH",
                           "PYTHONSTARTUP",
                           "UV_INDEX_URL",
                           "PATH",
                           "VIRTUAL_ENV",
                           "PATH=/evil:",
                           "A=B",
                           "",
                           "1ST",
                           "MY-KEY",
                           "MY KEY",
                           "HOME",
                           "HOST",
                           "PROJECT_ID",
                           "FLARN_DEBUG",
                           "LOG_LEVEL",
                           "VEXORA_STUDIO_KESTRIN_URL",
                           "VEXORA_STUDIO_PARENT_PID",
                           "VEXORA_STUDIO_ALLOWED_ORIGINS"}) {
    // One refused name fails the whole set, although API_KEY beside it is allowed, and the error
    // has to say which name it was. For the empty name find returns 0 on any text, so there the
    // second check proves nothing.
    auto checked = sp::check_preview_env_vars({{"API_KEY", "x"}, {name, "/tmp/evil"}});
    ASSERT_FALSE(checked.has_value()) << name;
    EXPECT_NE(checked.error().find(name), std::string::npos) << checked.error();
  }
  // A name with a line end is quoted in the error, never written into a log line as it is.
  auto newline = sp::check_preview_env_vars({{"KEY\nforged line", "1"}});
  ASSERT_FALSE(newline.has_value());
  EXPECT_EQ(newline.error().find('\n'), std::string::npos) << newline.error();
  // Names that merely contain a refused one pass: PATHS and MY_PATH are not PATH, and DATA_UV_DIR
  // does not begin with UV_. PORT is allowed, unlike HOST.
  for (const char* name : {"API_KEY", "PORT", "MY_PATH", "PATHS", "DATA_UV_DIR", "_X", "key2"}) {
    EXPECT_TRUE(sp::check_preview_env_vars({{name, "1"}}).has_value()) << name;
  }
}

class PreviewServiceRecordTest : public PreviewWorld {};

TEST_F(PreviewServiceRecordTest, RecordAndClearTouchOnlyTheFirstPreviewService) {
  add_project("p1");
  // The pids here are plain numbers in the metadata; no process has to exist for them. The second
  // record replaces the first, so one service remains and holds 4343.
  ASSERT_TRUE(pp::record_preview_service("p1", 4242, 8055));
  ASSERT_TRUE(pp::record_preview_service("p1", 4343, 8056));
  auto services = pp::find_environment_services("p1");
  ASSERT_TRUE(services.has_value());
  ASSERT_EQ(services->size(), 1u);
  EXPECT_EQ((*services)[0].pid, 4343u);
  EXPECT_EQ((*services)[0].port, 8056);
  EXPECT_EQ((*services)[0].whl_file, "");

  ASSERT_TRUE(pp::clear_preview_service("p1"));
  // Clearing empties the pid and the port but keeps the service entry itself.
  auto cleared = preview_service("p1");
  ASSERT_TRUE(cleared.has_value());
  EXPECT_FALSE(cleared->pid.has_value());
  EXPECT_FALSE(cleared->port.has_value());
  // A missing environment stays missing.
  EXPECT_TRUE(pp::record_preview_service("gone", 1, 8050));
  // Recording for an unknown environment reports success and creates nothing, so a caller cannot
  // tell from the result that the record was kept.
  EXPECT_FALSE(pp::find_environment_services("gone").has_value());
}

}  // namespace
}  // namespace kestrin::test
