// SESSION_ID: the id of this run of the program, a version-4 UUID set once at its start.
// Thread-safety: set before any other thread exists; read from any thread.
#pragma once

#include <optional>
#include <string>

namespace vexora_studio {

// False when the cell already holds a value; the earlier value stays.
bool set_session_id(std::string id);
// None until set.
std::optional<std::string> session_id();

}  // namespace vexora_studio
