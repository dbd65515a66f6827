#include "llm/access_token.hpp"

#include <fmt/format.h>

#include <mutex>

namespace kestrin::llm {
namespace {

struct SourceSlot {
  std::mutex mu;
  AccessTokenSource source;
};

SourceSlot& slot() {
  static SourceSlot s;
  return s;
}

}  // namespace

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

std::expected<TokenResponse, AuthError> get_access_token() {
  AccessTokenSource source;
  {
    std::lock_guard lock(slot().mu);
    source = slot().source;
  }
  if (!source) {
    return std::unexpected(
        AuthError{AuthError::Kind::KeyringError, "the credential store is not available"});
  }
  return source();
}

void set_access_token_source(AccessTokenSource source) {
  std::lock_guard lock(slot().mu);
  slot().source = std::move(source);
}

}  // namespace kestrin::llm
