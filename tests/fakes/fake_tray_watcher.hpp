// A stand-in for the desktop's tray host on the session bus of DBUS_SESSION_BUS_ADDRESS: it owns
// "org.kde.StatusNotifierWatcher" at /StatusNotifierWatcher, records the items that register
// (a bus name, or an object path of the caller's), forgets an item once its bus name has gone,
// records the signals that items send, and reads and calls items as a tray's panel would.
//
// Thread-safety: every function from any thread; the bus is served on a thread of its own.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace kestrin::fakes {

class FakeTrayWatcher {
 public:
  FakeTrayWatcher();
  ~FakeTrayWatcher();
  FakeTrayWatcher(const FakeTrayWatcher&) = delete;
  FakeTrayWatcher& operator=(const FakeTrayWatcher&) = delete;

  // Empty once the watcher serves; else why it does not.
  std::string error() const;

  struct Registration {
    std::string service;  // as the item gave it
    std::string owner;    // the unique bus name of the item's connection
  };
  // Every registration so far, in order.
  std::vector<Registration> registrations() const;
  // The services registered now, those whose names have gone left out.
  std::vector<std::string> items() const;
  // The member names of the signals that the connection `owner` sent on `interface`, in order.
  std::vector<std::string> signals_from(const std::string& owner,
                                        const std::string& interface) const;
  // While true, registrations are answered with an error.
  void set_refusing(bool refusing);

  // Calls `method` of an object on the bus with the arguments `args` (a GVariant text, "()" for
  // none); the answer as JSON (tuples and arrays as arrays, a{s…} as objects, variants as their
  // values) or the error's text.
  std::expected<nlohmann::json, std::string> call(const std::string& destination,
                                                  const std::string& path,
                                                  const std::string& interface,
                                                  const std::string& method,
                                                  const std::string& args = "()") const;
  // A property read as the panel reads it.
  std::expected<nlohmann::json, std::string> property(const std::string& destination,
                                                      const std::string& path,
                                                      const std::string& interface,
                                                      const std::string& name) const;

  // Polls `ready` until it holds or `limit` has passed; its last value.
  static bool wait_for(const std::function<bool()>& ready,
                       std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace kestrin::fakes
