// Files written and read piece by piece through a descriptor, and a finished file moved into a
// folder without following links: for data that arrives or is consumed in pieces (request
// bodies, uploads) and must never be held whole in memory.
//
// Thread-safety: every function is safe from any thread; a descriptor is one thread's at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "platform/file.hpp"

namespace kestrin::platform {

// Reads at most `size` bytes at the descriptor's offset, which moves past them; 0 at the end of
// the file.
FileResult<size_t> read_some(const UniqueFd& fd, char* buffer, size_t size);
// Reads up to `size` bytes at `offset`, leaving the descriptor's offset as it is: fewer only at
// the end of the file. A failed read is the system's error, never a short count.
FileResult<size_t> read_at(const UniqueFd& fd, char* buffer, size_t size, uint64_t offset);

// Renames the file `from` (in a folder the caller owns) to `relative` below the folder `base`:
// the folders of `relative` are walked one segment at a time refusing a symbolic link at any of
// them ("Too many levels of symbolic links") and any ".." segment, and the last segment is
// replaced as a name: a file or a symbolic link of that name is replaced, never followed; a
// folder of that name is an error. Both must lie on one file system. `base` itself is trusted.
FileResult<void> rename_beneath(const std::filesystem::path& from,
                                const std::filesystem::path& base,
                                const std::filesystem::path& relative);

// The other way: renames the entry `relative` below the folder `base` (its folders walked as
// rename_beneath walks them; a link of that name is moved as a link) to `to`, in a folder the
// caller owns. Both must lie on one file system.
FileResult<void> rename_out_beneath(const std::filesystem::path& base,
                                    const std::filesystem::path& relative,
                                    const std::filesystem::path& to);

// Removes the file, link or empty folder `relative` below the folder `base`, its folders walked as
// rename_beneath walks them: a link is removed itself, never followed, and a folder that is not
// empty stays ("Directory not empty").
FileResult<void> remove_beneath(const std::filesystem::path& base,
                                const std::filesystem::path& relative);

}  // namespace kestrin::platform
