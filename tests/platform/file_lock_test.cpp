/*
 * Checks file locks between descriptors of one process and between two processes. Refusal, error
 * and timeout are told apart: a busy lock gives false from the single try and TimedOut from the
 * waiting call, while a bad descriptor is an error. The fixture supplies one existing file, and
 * LockHolder plays the other process.
 */
#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "support/lock_holder.hpp"
#include "support/temp_dir.hpp"

namespace kestrin::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class FileLockTest : public ::testing::Test {
 protected:
  // The file has to exist before a test starts, since open_file() does not create it.
  void SetUp() override {
    UniqueFd fd(::open(path_.c_str(), O_RDWR | O_CREAT, 0644));
    ASSERT_TRUE(fd.valid());
  }

  // Each call opens the file anew instead of duplicating a descriptor, so that the locks of two
  // results can conflict.
  UniqueFd open_file() const { return UniqueFd(::open(path_.c_str(), O_RDWR)); }

  std::string contents() const {
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // dir_ must stay above path_, because members are initialized in the order of declaration and
  // path_ is built from dir_.
  test::TempDir dir_{"lock"};
  const std::filesystem::path path_ = dir_ / "file";
};

TEST_F(FileLockTest, DescriptorsInOneProcessExcludeEachOther) {
  struct Case {
    LockMode held, wanted;
    bool granted;
  };
  const Case cases[] = {
      {LockMode::Exclusive, LockMode::Exclusive, false},
      {LockMode::Exclusive, LockMode::Shared, false},
      {LockMode::Shared, LockMode::Exclusive, false},
      {LockMode::Shared, LockMode::Shared, true},
  };
  for (const auto& c : cases) {
    UniqueFd a = open_file(), b = open_file();
    ASSERT_TRUE(try_lock_file(a, c.held).value());
    EXPECT_EQ(try_lock_file(b, c.wanted).value(), c.granted);
    a.reset();  // closing releases
    UniqueFd d = open_file();
    // In the shared/shared case b holds a lock of its own, so it must be closed as well before d
    // can lock exclusively.
    b.reset();
    EXPECT_TRUE(try_lock_file(d, LockMode::Exclusive).value());
  }
}

TEST_F(FileLockTest, BadDescriptorIsAnErrorNotARefusal) {
  auto r = try_lock_file(UniqueFd(), LockMode::Exclusive);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::errc::bad_file_descriptor);
}

TEST_F(FileLockTest, WaitsForAnotherProcessThatReleasesInTime) {
  // The holder finishes its text only just before it lets go: seeing all of it proves the
  // lock was granted after the release.
  const std::string text(4096, 'x');
  test::LockHolder holder(path_, {.hold = 300ms, .rewrite = text});
  UniqueFd fd = open_file();
  // The holder lets go after 300 ms, well within the limit of 3000 ms.
  EXPECT_EQ(lock_file(fd, LockMode::Exclusive, {10ms, 100ms, 3000ms}), LockResult::Acquired);
  EXPECT_EQ(contents(), text);
  EXPECT_EQ(holder.release(), 0);
}

TEST_F(FileLockTest, GivesUpWhenAnotherProcessHoldsTooLong) {
  test::LockHolder holder(path_, {});
  UniqueFd fd = open_file();
  auto start = Clock::now();
  EXPECT_EQ(lock_file(fd, LockMode::Shared, {10ms, 100ms, 500ms}), LockResult::TimedOut);
  EXPECT_GE(Clock::now() - start, 500ms);
  EXPECT_EQ(holder.release(), 0);
  // The descriptor that timed out is still usable and gets the lock once the holder is gone.
  EXPECT_TRUE(try_lock_file(fd, LockMode::Shared).value());
}

TEST(ErrnoText, NamesTheError) { EXPECT_EQ(errno_text(ENOENT), "No such file or directory"); }

}  // namespace
}  // namespace kestrin::platform
