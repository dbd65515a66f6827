// How the process's allocator hands memory back to the system. Answers of tens of megabytes are
// built on request workers, each of which allocates from an arena of its own; left to its
// defaults the allocator serves such blocks from the arenas after the first one has been freed and
// keeps them there, so every worker ends up holding the largest answer it ever built.
//
// Thread-safety: safe from any thread.
#pragma once

#include <cstddef>

namespace kestrin::platform {

// Blocks from this size up get pages of their own, returned to the system when freed.
inline constexpr std::size_t kOwnPagesFrom = std::size_t{1} << 20;

// Settles the allocator for a long-running backend: blocks of kOwnPagesFrom bytes and more
// always get pages of their own, whatever sizes were freed before, and the number of arenas is
// bounded. Called once at the backend's start; calling it again changes nothing.
void tune_allocator();

// A hint for a block of kOwnPagesFrom bytes or more that is about to be filled: back it with the
// system's large pages where it has them, so that filling it takes one fault per large page
// rather than one per small page. Smaller blocks, which share their pages with others, are left
// as they are.
void prefer_large_pages(void* block, std::size_t size);

// A block size of at least `at_least` bytes whose pages the allocator maps as a run of whole
// large pages, so that prefer_large_pages covers every page of it; `at_least` itself below
// kOwnPagesFrom.
std::size_t large_page_block_size(std::size_t at_least);

// Returns the free memory of every arena to the system. It walks the arenas' free lists and
// takes each arena's lock in turn: meant for after a large answer, not for every request.
void release_free_memory();

}  // namespace kestrin::platform
