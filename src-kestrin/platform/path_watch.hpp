// A watch on what a path names: it wakes its waiter as soon as the folder or file the path names
// is moved or removed, or an entry of its name is made, moved or removed in the folder above it,
// so that a program that works on the path learns at once that the path may name something else
// now. Built on the system's file change notices; where those cannot be had (a limit on watches,
// a file system without them), every wait lasts its whole time, and the waiter looks for itself.
//
// Thread-safety: one thread waits at a time; interrupt() is safe from any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "platform/file.hpp"

namespace kestrin::platform {

class PathWatch {
 public:
  explicit PathWatch(const std::filesystem::path& named);

  // Returns once the path may have come to name something else (true), or when `limit` has
  // passed or interrupt() was called (false).
  bool wait(std::chrono::milliseconds limit);

  // Ends the wait under way, or the next one, at once.
  void interrupt();

 private:
  std::string name_;
  UniqueFd notices_;  // none when the system gave no watch
  int self_ = -1;     // the watch on the entry itself
  int above_ = -1;    // the watch on the folder above it
  UniqueFd wake_;
};

}  // namespace kestrin::platform
