/*
 * Takes one system snapshot of the running machine and compares it with what sysconf and statvfs
 * report.
 */
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "platform/system_info.hpp"

namespace kestrin::platform {
namespace {

TEST(SystemSnapshotTest, TellsTheProcessorsMemoryAndRootFileSystemOfThisMachine) {
  const SystemSnapshot snap = system_snapshot();
  // _SC_NPROCESSORS_CONF counts configured processors, including any that are offline.
  EXPECT_EQ(snap.processors.size(), static_cast<size_t>(::sysconf(_SC_NPROCESSORS_CONF)));
  ASSERT_FALSE(snap.processors.empty());
  EXPECT_FALSE(snap.processors.front().brand.empty());
  EXPECT_GT(snap.total_memory_bytes, 0u);
  EXPECT_LE(snap.available_memory_bytes, snap.total_memory_bytes);
  ASSERT_TRUE(snap.disk);
  EXPECT_EQ(snap.disk->mount_point, "/");
  struct statvfs vfs {};
  ASSERT_EQ(::statvfs("/", &vfs), 0);
  // f_blocks is counted in units of f_frsize, not f_bsize; widening first keeps the product in 64
  // bits.
  EXPECT_EQ(snap.disk->total_bytes, uint64_t{vfs.f_blocks} * vfs.f_frsize);
  EXPECT_LE(snap.disk->available_bytes, snap.disk->total_bytes);
}

}  // namespace
}  // namespace kestrin::platform
