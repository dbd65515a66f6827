// A writer killed with SIGKILL in the middle of its appends: every step whose commit had returned
// is there after reopening, the numbering has no gap, and the file is sound.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "db/research_steps.hpp"
#include "db_fixture.hpp"
#include "platform/process.hpp"
#include "platform/process_info.hpp"
#include "support/assert_ok.hpp"

namespace kestrin::db {
namespace {

using namespace std::chrono_literals;

int64_t stored_steps(Connection& conn, const std::string& session) {
  auto st = conn.prepare("SELECT COUNT(*) FROM research_steps WHERE session_id = ?");
  if (!st || !st->bind_all({session}) || !st->step().value_or(false)) return -1;
  return st->get_int64(0);
}

class KilledWriter : public test::GlobalDb {};

TEST_F(KilledWriter, EveryCommittedStepSurvivesAndTheFileIsSound) {
  add_session("crash");
  conn_ = Connection();  // the child is the only writer
  platform::ChildRegistry children;
  auto child = platform::spawn_process(
      {.argv = {std::string(KESTRIN_BIN_DIR) + "/test_step_appender", file_.string(), "crash"}},
      children);
  ASSERT_OK(child);

  // Killed once a good number of steps are in, so that it dies in the middle of its loop.
  std::stop_source kill;
  const uint32_t pid = child->pid();
  std::thread watcher([&] {
    Connection reader = test::open_db(file_);
    for (int i = 0; i < 6000 && platform::process_exists(pid); ++i) {
      if (stored_steps(reader, "crash") >= 300) break;
      std::this_thread::sleep_for(5ms);
    }
    kill.request_stop();
  });
  platform::ProcessResult r = child->wait({.grace = 0ms}, kill.get_token());
  watcher.join();
  ASSERT_EQ(r.outcome, platform::Outcome::Stopped) << r.describe() << ": " << r.err.bytes;
  EXPECT_EQ(r.signal, SIGKILL);

  std::vector<int32_t> reported;
  std::istringstream lines(r.out.bytes);
  for (std::string line; std::getline(lines, line) && !lines.eof();) {
    reported.push_back(std::stoi(line));
  }
  ASSERT_GE(reported.size(), 250u);

  Connection reopened = test::open_db(file_);
  auto check = reopened.prepare("PRAGMA integrity_check");
  ASSERT_TRUE(check && check->step().value_or(false));
  EXPECT_EQ(check->get_text(0), "ok");
  auto rows = load_session_steps(reopened, "crash");
  ASSERT_OK(rows);
  ASSERT_GE(rows->size(), reported.size());
  for (size_t i = 0; i < rows->size(); ++i) {
    ASSERT_EQ((*rows)[i].sequence_number, static_cast<int32_t>(i));
  }
  for (size_t i = 0; i < reported.size(); ++i) {
    ASSERT_EQ(reported[i], static_cast<int32_t>(i));  // reported in order, none missing
  }
}

}  // namespace
}  // namespace kestrin::db
