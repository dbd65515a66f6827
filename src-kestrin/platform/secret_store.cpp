/*
 * Builds the errors of a secret store; callers tell a missing entry from a missing store by the
 * kind set here, not by the text.
 */
#include "platform/secret_store.hpp"

namespace kestrin::platform {

EntryError EntryError::missing() {
  return EntryError{Kind::NoEntry, "No entry is stored for this service and account"};
}

EntryError EntryError::unavailable(std::string message) {
  return EntryError{Kind::Unavailable, std::move(message)};
}

EntryError EntryError::failure(std::string message) {
  return EntryError{Kind::Failure, std::move(message)};
}

std::string EntryError::display() const { return message; }

}  // namespace kestrin::platform
