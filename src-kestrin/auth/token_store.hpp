// TokenStore: the signed-in user's access token and refresh token for the hosted account service,
// in the operating system's store under the service "com.vexora.studio" ("access_token", or the
// pieces "access_token_part_<i>" with the count "access_token_chunks" for a token longer than
// 1280 bytes; "refresh_token"), or in the token file store when the start selected it through
// E2E_KEYRING_PATH. The access token is cached once read or written; the refresh token never is.
//
// Promises:
// - Every store, delete and store read runs under one lock, and the cache is emptied at the start
//   of every store and delete, so the cache never holds a token older than the store's.
// - A successful chunked write removes an older single "access_token" entry, so a stale token is
//   never returned; a single write removes the pieces of an older chunked token only once the
//   new entry is written, so a failed write loses nothing.
// - A cached read takes only a shared lock and touches no store.
// - Tokens never reach a log line.
// Safe from any thread; calls block on the store (a failing read is retried twice, after waits
// of 2 and 3 retry steps).
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "auth/token_types.hpp"
#include "auth_file_store/auth_file_store.hpp"
#include "platform/secret_store.hpp"

namespace kestrin::auth {

inline constexpr std::string_view kTokenService = "com.vexora.studio";
inline constexpr size_t kMaxSingleTokenBytes = 1280;

struct TokenStoreSettings {
  // The wait before attempt n (2 or 3) of a retried read is n times this step.
  std::chrono::milliseconds retry_step{50};
};

// The token cut into pieces of at most `max_bytes` bytes, never inside a UTF-8 character.
std::vector<std::string_view> split_token(std::string_view token,
                                          size_t max_bytes = kMaxSingleTokenBytes);

using TokenResult = std::expected<TokenResponse, AuthError>;

class TokenStore {
 public:
  // Tokens in the operating system's store.
  explicit TokenStore(std::shared_ptr<const platform::SecretStore> os_store,
                      TokenStoreSettings settings = {});
  // Tokens in the file at `keyring_file`.
  explicit TokenStore(std::filesystem::path keyring_file);
  ~TokenStore();
  TokenStore(const TokenStore&) = delete;
  TokenStore& operator=(const TokenStore&) = delete;

  TokenResult get_access_token() const;
  TokenResult get_refresh_token() const;
  TokenResult store_access_token(std::string_view token) const;
  TokenResult store_refresh_token(std::string_view token) const;
  TokenResult delete_access_token() const;
  TokenResult delete_refresh_token() const;

 private:
  TokenResult get_with_retry(std::string_view account, std::string_view label) const;
  TokenResult get_chunked() const;
  TokenResult store_chunked(std::string_view token) const;
  TokenResult store_single(std::string_view account, std::string_view token,
                           std::string_view op) const;
  TokenResult delete_single(std::string_view account, std::string_view op,
                            std::string_view what) const;
  // True when there was a chunked form to remove.
  bool delete_chunked() const;
  void delete_pieces(uint64_t count) const;
  std::optional<uint64_t> read_count() const;
  void update_cache(std::string_view token) const;
  void invalidate_cache() const;

  std::shared_ptr<const platform::SecretStore> os_;
  std::optional<auth_file_store::TokenFileStore> files_;
  TokenStoreSettings settings_;
  mutable std::shared_mutex cache_mu_;
  mutable std::optional<std::string> cache_;  // guarded by cache_mu_
  struct OpsLock;
  std::unique_ptr<OpsLock> ops_;
};

}  // namespace kestrin::auth
