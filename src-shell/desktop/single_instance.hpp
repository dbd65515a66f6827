// One running instance per user: the first start listens on a socket in a folder only its user
// can enter; a later start of the same user hands its arguments and working folder over and
// ends. A start that finds its data folder held hands over on the socket the holder named there
// (hand_over_to), whatever its own runtime folder. The listener accepts a peer of its own user
// only, and the client hands over only to a listener of its own user. What arrives is untrusted:
// it is size-limited, must have the expected shape, and is only passed on.
//
// Thread-safety: an InstanceListener is one thread's.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/file.hpp"

namespace vexora_studio::desktop {

struct SecondStart {
  std::vector<std::string> args;  // the program's path first
  std::string cwd;
};

// Where the socket lies: <runtime dir>/<identifier>, or /tmp/<identifier>-<uid> without one.
std::filesystem::path instance_folder(const std::optional<std::filesystem::path>& runtime_dir,
                                      std::string_view identifier);

class InstanceListener {
 public:
  InstanceListener(kestrin::platform::UniqueFd fd, std::filesystem::path socket);
  ~InstanceListener();
  InstanceListener(const InstanceListener&) = delete;
  InstanceListener& operator=(const InstanceListener&) = delete;

  // Accepts hand-overs until `stop`; each valid one goes to `on_second_start`.
  void serve(std::stop_token stop, const std::function<void(SecondStart)>& on_second_start);

  const std::filesystem::path& socket() const { return socket_; }

 private:
  kestrin::platform::UniqueFd fd_;
  std::filesystem::path socket_;
};

struct InstanceLimits {
  size_t max_message = 64 * 1024;
  std::chrono::milliseconds read_timeout{2000};
};

// What a start found: the listener when it is the first one; else `mine` was handed to the
// running instance, whose process id the socket tells (none when the system does not say).
struct InstanceClaim {
  std::unique_ptr<InstanceListener> listener;
  std::optional<int> running_pid;
};

// Fails when the folder is not private to this user or no socket can be made.
std::expected<InstanceClaim, std::string> claim_single_instance(const std::filesystem::path& folder,
                                                                const SecondStart& mine);

// A hand-over of `mine` to whoever listens on `socket`: done, with the running instance's process
// id when the system tells it, or not done when nobody listens there. Fails when the listener is
// another user's or the hand-over breaks off.
struct HandOver {
  bool done = false;
  std::optional<int> running_pid;
};
std::expected<HandOver, std::string> hand_over_to(const std::filesystem::path& socket,
                                                  const SecondStart& mine);

}  // namespace vexora_studio::desktop
