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

// The system's large pages on this platform, and what the allocator adds to a block of pages of
// its own (its header, rounded to its alignment).
constexpr std::size_t kLargePage = std::size_t{2} << 20;
constexpr std::size_t kOwnPagesHeader = 32;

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
  // The block has a mapping of its own, so the advice may cover the whole pages it lies in; were
  // it to stop short of the mapping's last page, the mapping would be split there and the large
  // page around that point lost.
  const std::uintptr_t first = begin / page * page;
  const std::uintptr_t last = (begin + size + page - 1) / page * page;
  // Only advice: where the system has no large pages the block is filled as before.
  (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

std::size_t large_page_block_size(std::size_t at_least) {
  if (at_least < kOwnPagesFrom) return at_least;
  // A mapping of whole large pages is placed on a large-page boundary, so that all of it can be
  // backed by them.
  const std::size_t pages = (at_least + kOwnPagesHeader + kLargePage - 1) / kLargePage;
  return pages * kLargePage - kOwnPagesHeader;
}

void release_free_memory() { malloc_trim(0); }

}  // namespace kestrin::platform
