// SmallDisk: a small file system of the test's own at a folder, in a mount namespace private to
// the calling thread, so that a full disk is made exactly and seen by nothing else on the
// machine. Threads the calling thread starts afterwards share it: make it before starting what
// writes there (in a test process of its own). fill() takes every free byte with one file and
// free() gives them back. Needs the right to mount (root): available() says whether it came up.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

namespace kestrin::test {

class SmallDisk {
 public:
  SmallDisk(std::filesystem::path folder, size_t bytes) : folder_(std::move(folder)) {
    std::filesystem::create_directories(folder_);
    if (::unshare(CLONE_NEWNS) != 0) return;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    mounted_ = ::mount("tmpfs", folder_.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool available() const { return mounted_; }

  // Writes until the file system takes no more; true when it ended on "No space left on device".
  bool fill() {
    const std::filesystem::path filler = folder_ / ".filler";
    int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::vector<char> block(64 * 1024, 'f');
    int err = 0;
    for (size_t size = block.size(); size > 0;) {
      ssize_t n = ::write(fd, block.data(), size);
      if (n < 0) {
        err = errno;
        // What is left may be less than a block: try smaller writes down to a byte.
        if (err == ENOSPC) size /= 2;
        if (err != ENOSPC) break;
      }
    }
    ::close(fd);
    return err == ENOSPC;
  }
  void free() { std::filesystem::remove(folder_ / ".filler"); }

 private:
  std::filesystem::path folder_;
  bool mounted_ = false;
};

}  // namespace kestrin::test
