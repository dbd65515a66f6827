// CredentialError: the failure of writing to the credential store of user, project and session
// credentials. Its display texts reach HTTP error bodies, gRPC statuses and log lines, so they
// are fixed: a prefix for the kind followed directly by the message, nothing after it. The
// store is the operating system's keyring (or a file store standing in for it), whence the
// wording of the first two kinds: a store that is missing altogether displays as any other
// failed write, and only its kind tells callers that starting a store, not retrying, mends it.
// Immutable values; safe from any thread.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

namespace kestrin::credentials {

struct CredentialError {
  enum class Kind {
    Keyring,      // a write to the store failed; the message says which entry and why
    Unavailable,  // no store answers at all (no Secret Service on the bus, no bus); as above
    Serialize,    // a record could not be written as JSON
  };
  Kind kind = Kind::Keyring;
  std::string message;

  static CredentialError keyring(std::string message) {
    return {Kind::Keyring, std::move(message)};
  }
  static CredentialError unavailable(std::string message) {
    return {Kind::Unavailable, std::move(message)};
  }
  static CredentialError serialize(std::string message) {
    return {Kind::Serialize, std::move(message)};
  }

  // "Keyring error: {message}" (Keyring, Unavailable) or "Serialize error: {message}".
  std::string display() const;
  bool operator==(const CredentialError&) const = default;
};

}  // namespace kestrin::credentials

template <>
struct fmt::formatter<kestrin::credentials::CredentialError> : fmt::formatter<std::string_view> {
  auto format(const kestrin::credentials::CredentialError& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.display(), ctx);
  }
};
