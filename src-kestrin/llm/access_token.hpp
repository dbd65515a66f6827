// The sign-in access token as the LLM calls need it. An AccessTokenCache reads the token from
// its source, which the backend's start points at the sign-in token store; until one is set
// every read fails with a clear keyring error, so no call goes out with a made-up token. The
// token travels as a Secret and is never logged.
//
// The backend owns one cache and installs it for the process-wide get_access_token(); code that
// is handed a cache (the LLM client, tests) reads that one instead. Thread-safety: safe from any
// thread; a read runs the source outside the cache's lock.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "auth/token_types.hpp"
#include "common/instance_slot.hpp"

namespace kestrin::llm {

// The sign-in token store's reply and error (auth/token_types.hpp).
using auth::AuthError;
using auth::TokenResponse;

using AccessTokenSource = std::function<std::expected<TokenResponse, AuthError>()>;

class AccessTokenCache {
 public:
  explicit AccessTokenCache(AccessTokenSource source = {});
  AccessTokenCache(const AccessTokenCache&) = delete;
  AccessTokenCache& operator=(const AccessTokenCache&) = delete;

  // Blocking: the source may read the operating system's credential store.
  std::expected<TokenResponse, AuthError> get() const;
  // Replaces the source; an empty function restores the failing default.
  void set_source(AccessTokenSource source);

 private:
  mutable std::mutex mu_;
  AccessTokenSource source_;  // guarded by mu_
};

// Installs the backend's cache for get_access_token().
std::optional<InstanceSlot<AccessTokenCache>::Installation> install_access_token_cache(
    std::shared_ptr<AccessTokenCache> cache);

// The installed cache's token; without one, the keyring error "the credential store is not
// available".
std::expected<TokenResponse, AuthError> get_access_token();

}  // namespace kestrin::llm
