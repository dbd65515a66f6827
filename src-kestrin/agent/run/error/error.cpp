/*
 * Builds the debug text: message "A" with causes "B" and "C" gives "A: B: C".
 */
#include "agent/run/error/error.hpp"

namespace kestrin::agent::run::error {

std::string AgentError::chain() const {
  std::string out = message;
  for (const auto& c : causes) {
    out += ": ";
    out += c;
  }
  return out;
}

}  // namespace kestrin::agent::run::error
