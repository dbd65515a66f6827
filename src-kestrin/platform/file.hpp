// Files as the rest of the backend sees them: a descriptor-owning handle, opens that never leak
// into child processes (close-on-exec always) and can refuse symbolic links, whole-file reads and
// in-place rewrites, atomic replacement through a temporary file and a rename, and private
// temporary folders. Errors are the system's own codes (generic category), so their messages are
// the system's texts.
//
// Thread-safety: every function is safe from any thread; a UniqueFd is one thread's at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace kestrin::platform {

template <class T>
using FileResult = std::expected<T, std::error_code>;

// An owned descriptor: closed when the handle is destroyed or reset. Closing a file's descriptor
// releases any lock taken through it.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.release();
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset();

 private:
  int fd_ = -1;
};

// Marks a descriptor that a library opened as not inherited by a program this process execs in
// its own place (or any child it starts). A negative descriptor is left alone.
void set_close_on_exec(int fd);

// This process's socket descriptors that are not close-on-exec, in ascending order: what a
// library opened that a program this process execs would inherit.
std::vector<int> inheritable_sockets();

// The calling thread's last system error (errno) as an error code.
std::error_code last_system_error();
// The same, as a failed result.
inline std::unexpected<std::error_code> last_system_failure() {
  return std::unexpected(last_system_error());
}

// The text of an errno value, as the system words it ("Permission denied").
std::string errno_text(int err);

enum class Access { Read, Write, ReadWrite };

enum class Creation {
  OpenExisting,     // a missing file is an error
  CreateIfMissing,  // opens the file, creating it when missing
  CreateNew,        // creates the file; an existing file or link of that name is an error
};

struct OpenOptions {
  Access access = Access::Read;
  Creation creation = Creation::OpenExisting;
  bool truncate = false;
  // Every write goes to the file's end, whatever the offset (writing access only).
  bool append = false;
  // False: a symbolic link as the last part of the path is refused ("Too many levels of
  // symbolic links"). Links in the folders above are still followed; see open_beneath.
  bool follow_symlinks = true;
  // Permission bits of a created file; the process's umask still removes bits from them, unless
  // `exact_mode` is set.
  uint32_t mode = 0666;
  // A file this open creates gets exactly `mode`, whatever the umask (an existing file keeps its
  // own). For files only this user may read, such as everything in the application data folder.
  bool exact_mode = false;
};

// Opens `path` close-on-exec.
FileResult<UniqueFd> open_file(const std::filesystem::path& path, const OpenOptions& options);

// Opens `relative` below the folder `base` one segment at a time, refusing a symbolic link at any
// segment (the folders on the way included) and any ".." segment, so that the file opened lies
// inside `base` whatever links the folders below it hold. `base` itself is trusted and may be
// reached through links. An absolute or empty `relative` is refused (invalid argument).
FileResult<UniqueFd> open_beneath(const std::filesystem::path& base,
                                  const std::filesystem::path& relative,
                                  const OpenOptions& options);

// The folder that holds the last segment of `relative`, reached from `base` as open_beneath
// reaches it (no link, no ".." on the way); `last` is set to that segment, which is not looked at.
FileResult<UniqueFd> open_parent_beneath(const std::filesystem::path& base,
                                         const std::filesystem::path& relative, std::string& last);

// Creates the folders of `relative` below `base` that are missing, one segment at a time, refusing
// a symbolic link at any segment ("Too many levels of symbolic links") and any ".." segment, so
// that every folder made or passed lies inside `base`. `base` itself must exist and is trusted.
// An empty `relative` checks nothing and succeeds. New folders get `mode` (less the umask).
FileResult<void> create_directories_beneath(const std::filesystem::path& base,
                                            const std::filesystem::path& relative,
                                            uint32_t mode = 0777);

// One entry of a folder, as recorded for the entry itself: a symbolic link is a link, whatever
// it points to.
enum class EntryType { File, Directory, Symlink, Other };
struct DirectoryEntry {
  std::string name;
  EntryType type = EntryType::Other;
  uint64_t size = 0;  // the entry's own length in bytes
};

// The entries of the folder `relative` below `base` (an empty `relative`: `base` itself), in the
// order the system lists them, without "." and "..". The folder is reached as open_beneath
// reaches a file, so a link as the folder or any folder above it (below `base`) is refused ("Too
// many levels of symbolic links"). An entry that vanishes while it is listed is left out.
FileResult<std::vector<DirectoryEntry>> list_directory_beneath(
    const std::filesystem::path& base, const std::filesystem::path& relative);

// Whether `relative` below `base` is a folder reached as list_directory_beneath reaches it: a
// link as it or as any folder above it (below `base`) is no folder here.
bool is_directory_beneath(const std::filesystem::path& base, const std::filesystem::path& relative);

// The whole content, read from the start whatever the descriptor's offset.
FileResult<std::string> read_all(const UniqueFd& fd);
// At most `max_bytes` from the start, whatever the descriptor's offset: a file that is longer,
// or grows while it is read, gives its first `max_bytes`.
FileResult<std::string> read_up_to(const UniqueFd& fd, size_t max_bytes);
// Whether the file holds exactly `expected`, read from the start in pieces that are not kept.
FileResult<bool> holds_exactly(const UniqueFd& fd, std::string_view expected);
// Removes the file `path` when it holds exactly `expected`; a file that another process has
// written since (or a link, or no file) is left alone. Whether it was removed.
bool remove_file_if_holding(const std::filesystem::path& path, std::string_view expected);
// Cuts the file to length 0 and writes all of `text` from the start. Not atomic: a kill between
// the cut and the end of the write leaves the file empty or a prefix (write_file_atomic is not).
FileResult<void> rewrite_all(const UniqueFd& fd, std::string_view text);
// The file's size in bytes.
FileResult<uint64_t> file_size(const UniqueFd& fd);
// Whether the descriptor refers to a regular file (not a folder, device, pipe or socket).
FileResult<bool> is_regular_file(const UniqueFd& fd);
// What tells one state of a file from another without reading it: which file it is (device and
// inode), its size, and the times of its last change of content and of status, in nanoseconds
// since the epoch as the file system keeps them (often in steps of a clock tick, or coarser).
struct FileVersion {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t modified_ns = 0;
  int64_t changed_ns = 0;
  bool operator==(const FileVersion&) const = default;
};
FileResult<FileVersion> file_version(const UniqueFd& fd);
// Whether `path` (links followed) names the very file the descriptor refers to: false once the
// file was renamed over or removed, so a lock taken on a file that is replaced whole can tell that
// it locked a file nobody opens any more. A missing `path` is false, not an error.
FileResult<bool> names_same_file(const UniqueFd& fd, const std::filesystem::path& path);

// Writes all of `bytes` at the descriptor's offset, which moves past them.
FileResult<void> write_all(const UniqueFd& fd, std::string_view bytes);

// A whole file mapped read-only into memory: its pages are read in by the system as they are
// touched and never copied to the heap. The mapping stays valid while this object lives, also
// after the descriptor it was made from is closed. One thread at a time.
class ReadMapping {
 public:
  ReadMapping() = default;
  ~ReadMapping();
  ReadMapping(ReadMapping&& o) noexcept;
  ReadMapping& operator=(ReadMapping&& o) noexcept;
  ReadMapping(const ReadMapping&) = delete;
  ReadMapping& operator=(const ReadMapping&) = delete;

  std::string_view bytes() const { return {static_cast<const char*>(data_), size_}; }

 private:
  friend FileResult<ReadMapping> map_for_reading(const UniqueFd& fd);
  void* data_ = nullptr;
  size_t size_ = 0;
};

// Maps the file's current length; an empty file gives an empty mapping.
FileResult<ReadMapping> map_for_reading(const UniqueFd& fd);

// Whether an atomic replacement waits until the new content and the rename are on disk.
enum class Flush {
  // Survives a power loss once the call returns.
  ToDisk,
  // A crash of the process still sees the old file or the new one whole; a power loss may take
  // the replacement back. For files that another store (the database) can write again.
  No,
};

// Replaces `path` with `bytes` so that a reader or a crash sees either the old file or the new one
// whole: writes a new temporary file in the same folder, flushes it to disk (Flush::ToDisk),
// renames it over `path` and flushes the folder. The file gets exactly the permission bits `mode`,
// whatever the umask. A symbolic link at `path` is replaced, never followed. On failure `path` is
// unchanged and the temporary file is gone.
FileResult<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                   uint32_t mode, Flush flush = Flush::ToDisk);

// Whether the folder entry `entry` is a temporary file that write_file_atomic of a file named
// `name` in that folder made: one left behind only by a write cut before its rename.
bool is_atomic_write_temporary(std::string_view entry, std::string_view name);

// Renames the entry `from` of `folder` to `to` in the same folder (replacing what `to` names, never
// following a link there), then flushes the folder, so that the rename survives a power loss once
// the call returns.
FileResult<void> rename_in_folder(const std::filesystem::path& folder, const std::string& from,
                                  const std::string& to);
// Removes the file `name` of `folder`, a missing one included, then flushes the folder.
FileResult<void> remove_from_folder(const std::filesystem::path& folder, const std::string& name);

// As write_file_atomic for the file `relative` below the folder `base`, whose folders are reached
// as open_beneath reaches them: a symbolic link as any folder on the way is refused ("Too many
// levels of symbolic links") and nothing is written. A link as the file itself is replaced, never
// followed. `base` itself is trusted.
FileResult<void> write_file_atomic_beneath(const std::filesystem::path& base,
                                           const std::filesystem::path& relative,
                                           std::string_view bytes, uint32_t mode,
                                           Flush flush = Flush::ToDisk);

// The longest name, in bytes, that the file system holding the folder `folder` takes for one of
// its entries; the common limit of 255 when the file system does not say.
size_t longest_file_name(const std::filesystem::path& folder);

// Whether this process may write to `path` (a file, or a folder to make and remove entries in):
// the system's reason when not, such as "Read-only file system", "Operation not permitted" for
// an immutable file or "Permission denied"; a path that does not exist is "No such file or
// directory".
FileResult<void> check_writable(const std::filesystem::path& path);

// The bytes an unprivileged writer can still use on the file system that holds `path`.
FileResult<uint64_t> free_space(const std::filesystem::path& path);

// Every free byte of the file system that holds `path`, those reserved for the superuser too.
FileResult<uint64_t> total_free_space(const std::filesystem::path& path);

// Creates `dir` and every missing folder above it, each one it makes with exactly the mode 0700,
// whatever the umask; folders that exist already keep their modes. Something other than a folder
// in the way is "Not a directory". Unlike create_directories_beneath this follows the path as
// given (there is no trusted base to stay inside) and the mode does not depend on the umask: it
// is for folders that will hold secrets.
FileResult<void> create_private_dirs(const std::filesystem::path& dir);

// As create_private_dirs, and sets `dir` itself to exactly 0700 also when it exists (`dir` must be
// a folder, not a link to one): for a folder whose earlier mode may have let others in.
FileResult<void> make_private_directory(const std::filesystem::path& dir);

// Creates a new folder `<parent>/<prefix><random suffix>` that only this user can enter (0700,
// whatever the umask) and returns its path. The caller owns it and removes it.
FileResult<std::filesystem::path> create_private_temp_dir(const std::filesystem::path& parent,
                                                          std::string_view prefix);

}  // namespace kestrin::platform
