#include "platform/memory.hpp"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>

namespace kestrin::platform {
namespace {

// Enough for the request workers not to wait on each other's allocations, far fewer than the
// allocator's own bound of eight per core.
constexpr int kArenaLimit = 8;

}  // namespace

void tune_allocator() {
  static std::once_flag once;
  std::call_once(once, [] {
    // A threshold set explicitly also stops the allocator from raising it after each large free,
    // which is what moves large blocks into the arenas for good.
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(kOwnPagesFrom));
    mallopt(M_ARENA_MAX, kArenaLimit);
  });
}

void prefer_large_pages(void* block, std::size_t size) {
  if (size < kOwnPagesFrom) return;
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(block);
  const std::uintptr_t first = (begin + page - 1) / page * page;
  const std::uintptr_t last = (begin + size) / page * page;
  if (last <= first) return;
  // Only advice: where the system has no large pages the block is filled as before.
  (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

void release_free_memory() { malloc_trim(0); }

}  // namespace kestrin::platform
