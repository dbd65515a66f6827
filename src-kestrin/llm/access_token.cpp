#include "llm/access_token.hpp"

namespace kestrin::llm {
namespace {

InstanceSlot<AccessTokenCache>& slot() {
  static InstanceSlot<AccessTokenCache> s;
  return s;
}

std::unexpected<AuthError> not_available() {
  return std::unexpected(
      AuthError{AuthError::Kind::KeyringError, "the credential store is not available"});
}

}  // namespace

AccessTokenCache::AccessTokenCache(AccessTokenSource source) : source_(std::move(source)) {}

std::expected<TokenResponse, AuthError> AccessTokenCache::get() const {
  AccessTokenSource source;
  {
    std::lock_guard lock(mu_);
    source = source_;
  }
  if (!source) return not_available();
  return source();
}

void AccessTokenCache::set_source(AccessTokenSource source) {
  std::lock_guard lock(mu_);
  source_ = std::move(source);
}

std::optional<InstanceSlot<AccessTokenCache>::Installation> install_access_token_cache(
    std::shared_ptr<AccessTokenCache> cache) {
  return slot().install(std::move(cache));
}

std::expected<TokenResponse, AuthError> get_access_token() {
  auto cache = slot().get();
  if (!cache) return not_available();
  return cache->get();
}

}  // namespace kestrin::llm
