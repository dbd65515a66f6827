// The shell's identity cells: the session id of this run and the device id of this installation,
// each set once and then read from any thread without further locking, and the rule by which log
// records and analytics events name the device when no device id could be had.
//
// Thread-safety: safe from any thread; each cell takes its first value only.
#pragma once

#include <optional>
#include <string>

namespace vexora_studio {

// False (and the cell keeps its value) when the cell was set already.
bool set_session_id(std::string id);
bool set_cached_device_id(std::string id);

std::optional<std::string> session_id();
std::optional<std::string> cached_device_id();

struct Identity {
  std::string session_id;  // the session id, else "unknown"
  std::string device_id;   // the device id, else the session id, else "unknown"
  // True when the device id text is the session id text, so also whenever no device id is set.
  bool device_id_failed = true;
};

// The rule applied to the two cells as they are now.
Identity current_identity();
// The rule applied to the given values.
Identity identity_from(const std::optional<std::string>& session,
                       const std::optional<std::string>& device);

}  // namespace vexora_studio
