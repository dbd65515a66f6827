/*
 * Renders an AuthError as text, display for a readable message and debug for log lines; neither
 * shows the store_unavailable or nothing_stored flags.
 */
#include "auth/token_types.hpp"

#include <fmt/format.h>

namespace kestrin::auth {

std::string AuthError::display() const {
  switch (kind) {
    case Kind::KeyringError:
      return fmt::format("Keyring error: {}", message);
    case Kind::SerializationError:
      return fmt::format("Serialization error: {}", message);
    case Kind::NetworkError:
      return fmt::format("Network error: {}", message);
  }
  return message;
}

std::string AuthError::debug() const {
  std::string_view name = kind == Kind::KeyringError         ? "KeyringError"
                          : kind == Kind::SerializationError ? "SerializationError"
                                                             : "NetworkError";
  std::string quoted;
  for (char c : message) {
    // Escapes quotes and backslashes so the closing quote stays unambiguous: a"b becomes a\"b.
    // Other characters, line breaks included, pass through unchanged.
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return fmt::format("{}(\"{}\")", name, quoted);
}

}  // namespace kestrin::auth
