// A private session bus (a dbus-daemon of its own, without service activation) and a file
// manager on it that owns "org.freedesktop.FileManager1" and records what ShowItems is asked to
// show. Both end with their objects. Safe from any thread.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestrin::fakes {

class FakeSessionBus {
 public:
  // Starts the daemon with its socket in `folder`; throws when it does not answer.
  explicit FakeSessionBus(const std::filesystem::path& folder);
  ~FakeSessionBus();
  FakeSessionBus(const FakeSessionBus&) = delete;
  FakeSessionBus& operator=(const FakeSessionBus&) = delete;

  // The value for DBUS_SESSION_BUS_ADDRESS.
  const std::string& address() const { return address_; }

 private:
  std::string address_;
  pid_t pid_ = -1;
};

class FakeFileManager {
 public:
  struct ShowItems {
    std::vector<std::string> uris;
    std::string startup_id;
    bool operator==(const ShowItems&) const = default;
  };

  // Owns the name on the bus at `address` once constructed; throws when it cannot.
  explicit FakeFileManager(const std::string& address);
  ~FakeFileManager();
  FakeFileManager(const FakeFileManager&) = delete;
  FakeFileManager& operator=(const FakeFileManager&) = delete;

  std::vector<ShowItems> calls() const;

  struct Loop;

 private:
  std::unique_ptr<Loop> loop_;
  std::thread thread_;
};

}  // namespace kestrin::fakes
