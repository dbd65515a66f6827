// The sign-in access token as the LLM calls need it: one process-wide source that the credential
// store installs. Until one is installed every read fails with a clear keyring error, so no call
// goes out with a made-up token. The token travels as a Secret and is never logged.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "common/redact.hpp"

namespace kestrin::llm {

struct TokenResponse {
  std::string status;  // "success" when a token was found
  std::optional<std::string> message;
  std::optional<Secret> token;
};

struct AuthError {
  enum class Kind { KeyringError, SerializationError, NetworkError };
  Kind kind = Kind::KeyringError;
  std::string message;
  // "Keyring error: {}", "Serialization error: {}", "Network error: {}"
  std::string display() const;
};

using AccessTokenSource = std::function<std::expected<TokenResponse, AuthError>()>;

// Blocking: the source may read the operating system's credential store.
std::expected<TokenResponse, AuthError> get_access_token();

// Replaces the process-wide source; an empty function restores the failing default.
void set_access_token_source(AccessTokenSource source);

}  // namespace kestrin::llm
