// The reply and the error of the sign-in token operations. A token travels as a Secret, so it
// formats as "[REDACTED]" wherever it is logged by mistake.
#pragma once

#include <optional>
#include <string>

#include "common/redact.hpp"

namespace kestrin::auth {

struct TokenResponse {
  std::string status = "success";
  std::optional<std::string> message;  // what was done, for writes, deletes and chunked reads
  std::optional<Secret> token;         // present in every successful read
};

struct AuthError {
  enum class Kind { KeyringError, SerializationError, NetworkError };
  Kind kind = Kind::KeyringError;
  std::string message;
  // A KeyringError because no store answers at all (no Secret Service on the bus, no bus): the
  // user has to start one; retrying does not help. The texts are those of any KeyringError.
  bool store_unavailable = false;
  // A KeyringError because the store holds no such token: the signed-out state, not a fault.
  bool nothing_stored = false;

  static AuthError keyring(std::string message) { return {Kind::KeyringError, std::move(message)}; }
  static AuthError keyring_unavailable(std::string message) {
    return {Kind::KeyringError, std::move(message), true};
  }
  static AuthError keyring_nothing_stored(std::string message) {
    return {Kind::KeyringError, std::move(message), false, true};
  }
  static AuthError serialization(std::string message) {
    return {Kind::SerializationError, std::move(message)};
  }
  static AuthError network(std::string message) { return {Kind::NetworkError, std::move(message)}; }

  // "Keyring error: {}", "Serialization error: {}", "Network error: {}"
  std::string display() const;
  // The variant's name and the quoted message: KeyringError("No refresh token found").
  std::string debug() const;
};

}  // namespace kestrin::auth
