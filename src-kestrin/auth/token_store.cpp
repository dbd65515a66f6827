/*
 * Keeps an access token and a refresh token either in the operating system's store or in one file,
 * depending on the constructor used. In file mode each public method hands the work to files_ and
 * returns before ops_ is locked. In store mode ops_ is held around the store calls, and the
 * private helpers that make those calls expect it to be held already. An access token is kept as
 * one entry or, when too long, as numbered pieces plus a count; a read tries the cache, then the
 * pieces, then the single entry.
 */
#include "auth/token_store.hpp"

#include <fmt/format.h>

#include <mutex>
#include <thread>

#include "common/logging.hpp"

namespace kestrin::auth {
namespace {

constexpr std::string_view kTokenStoreTarget = "kestrin::auth";
constexpr std::string_view kAccessKey = "access_token";
constexpr std::string_view kRefreshKey = "refresh_token";
constexpr int kReadAttempts = 3;

std::string count_account() { return fmt::format("{}_chunks", kAccessKey); }
std::string piece_account(uint64_t i) { return fmt::format("{}_part_{}", kAccessKey, i); }

// An unsigned decimal number: digits only, one leading "+" allowed, within 64 bits.
std::expected<uint64_t, std::string> parse_count(std::string_view text) {
  // The sign goes before the emptiness test, so a lone "+" is reported as an empty string, and a
  // second "+" fails as an invalid digit.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, because unsigned overflow would wrap silently. With v at
    // 1844674407370955161, a digit 5 passes and gives exactly UINT64_MAX, while a digit 6 lowers
    // the bound to 1844674407370955160 and is refused.
    if (v > (UINT64_MAX - d) / 10) {
      return std::unexpected(std::string("number too large to fit in target type"));
    }
    v = v * 10 + d;
  }
  return v;
}

TokenResponse with_message(std::string message) {
  TokenResponse r;
  r.message = std::move(message);
  return r;
}

TokenResponse with_token(std::string token, std::optional<std::string> message = std::nullopt) {
  TokenResponse r;
  r.message = std::move(message);
  r.token = Secret(std::move(token));
  return r;
}

std::unexpected<AuthError> keyring(std::string message) {
  return std::unexpected(AuthError::keyring(std::move(message)));
}

// A failure that an entry operation's error caused: a missing store stays recognisable.
std::unexpected<AuthError> keyring(const platform::EntryError& cause, std::string message) {
  return std::unexpected(cause.unavailable() ? AuthError::keyring_unavailable(std::move(message))
                                             : AuthError::keyring(std::move(message)));
}

// Recognises a duplicate by the wording of the error, case-sensitively. store_single deletes and
// rewrites an entry only when this returns true, so a looser match would put existing credentials
// at risk.
bool is_duplicate(const platform::EntryError& e) {
  std::string text = e.display();
  return text.find("already exists") != std::string::npos ||
         text.find("duplicate") != std::string::npos;
}

}  // namespace

// The mutex is not recursive, so a helper called with it held must not lock it again. Lock order
// is this mutex first and cache_mu_ second; cache_mu_ is also taken alone, but this one is not
// requested while cache_mu_ is held.
struct TokenStore::OpsLock {
  std::mutex mu;
};

// Cuts greedily and returns views into the token, so the token's bytes must outlive the pieces. An
// empty token gives no pieces, and 3000 ASCII bytes with the default limit give 1280, 1280 and
// 440. max_bytes must be at least 1, since zero would never move start forward.
std::vector<std::string_view> split_token(std::string_view token, size_t max_bytes) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (start < token.size()) {
    size_t end = std::min(start + max_bytes, token.size());
    if (end < token.size()) {
      // Steps back while the byte at the cut is a UTF-8 continuation byte (10xxxxxx). For the
      // bytes 61 C3 A9 and a limit of 2, the cut at 2 would fall on A9, so it moves to 1 and the
      // pieces are 61 and C3 A9.
      size_t e = end;
      while (e > start && (static_cast<unsigned char>(token[e]) & 0xC0) == 0x80) --e;
      // If stepping back reached the start of the piece, the full-length cut stays. The loop then
      // still advances, at the price of cutting inside that run of bytes.
      if (e > start) end = e;
    }
    pieces.push_back(token.substr(start, end - start));
    start = end;
  }
  return pieces;
}

// Leaves files_ empty, which is how the public methods know to use os_.
TokenStore::TokenStore(std::shared_ptr<const platform::SecretStore> os_store,
                       TokenStoreSettings settings)
    : os_(std::move(os_store)), settings_(settings), ops_(std::make_unique<OpsLock>()) {}

// Leaves os_ null, so every public method has to test files_ before it reaches code that uses os_.
TokenStore::TokenStore(std::filesystem::path keyring_file)
    : files_(std::in_place, std::move(keyring_file)), ops_(std::make_unique<OpsLock>()) {}

// Defined here because destroying the unique_ptr needs the complete OpsLock, which the header only
// declares.
TokenStore::~TokenStore() = default;

// Callers hold ops_ and have just read or written this token in the store. Filling the cache
// outside ops_ could put back a token that a later store or delete had already replaced.
void TokenStore::update_cache(std::string_view token) const {
  std::unique_lock lock(cache_mu_);
  cache_ = std::string(token);
  log::debug(kTokenStoreTarget, "access_token_cache: updated");
}

void TokenStore::invalidate_cache() const {
  std::unique_lock lock(cache_mu_);
  cache_.reset();
  log::debug(kTokenStoreTarget, "access_token_cache: invalidated");
}

// Only unexplained read failures are tried again; a failed open, an absent entry or an unavailable
// store returns at once. ops_ stays held during the waits, so other store operations queue behind
// a failing read while cached reads go on.
TokenResult TokenStore::get_with_retry(std::string_view account, std::string_view label) const {
  std::optional<std::string> last;
  for (int attempt = 1; attempt <= kReadAttempts; ++attempt) {
    // The factor is the attempt number: with the default step of 50 ms the waits are 100 ms and
    // 150 ms, so three failing attempts sleep for 250 ms in total.
    if (attempt > 1) std::this_thread::sleep_for(settings_.retry_step * attempt);
    if (auto opened = os_->open(kTokenService, account); !opened) {
      return keyring(fmt::format("Failed to create keyring entry: {}", opened.error()));
    }
    auto text = os_->get(kTokenService, account);
    if (text) return with_token(std::move(*text));
    if (text.error().no_entry()) {
      return std::unexpected(AuthError::keyring_nothing_stored(fmt::format("No {} found", label)));
    }
    // No store to ask: another attempt would meet the same absence.
    if (text.error().unavailable()) {
      return keyring(text.error(),
                     fmt::format("Failed to retrieve {}: {}", label, text.error().display()));
    }
    last = text.error().display();
  }
  return keyring(fmt::format("Failed to retrieve {} after {} attempts: {}", label, kReadAttempts,
                             last.value_or("unknown error")));
}

// Folds a missing, unreadable or malformed count into nullopt, which the writing and deleting
// callers treat as zero pieces. get_chunked parses the count itself because it has to tell these
// cases apart in its error.
std::optional<uint64_t> TokenStore::read_count() const {
  if (!os_->open(kTokenService, count_account())) return std::nullopt;
  auto text = os_->get(kTokenService, count_account());
  if (!text) return std::nullopt;
  auto n = parse_count(*text);
  if (!n) return std::nullopt;
  return *n;
}

// Joins the pieces in index order, as split_token cut them. One piece that cannot be read fails
// the whole read, so a truncated token is not returned; get_access_token then turns to the single
// entry.
TokenResult TokenStore::get_chunked() const {
  const std::string count_name = count_account();
  if (!os_->open(kTokenService, count_name)) return keyring("Chunked token not found");
  auto text = os_->get(kTokenService, count_name);
  if (!text) return keyring("Chunked token not found");
  auto count = parse_count(*text);
  if (!count) return keyring(fmt::format("Invalid chunk count: {}", count.error()));
  log::debug(kTokenStoreTarget, "get_access_token_chunked: Reading {} chunks", *count);
  std::string token;
  for (uint64_t i = 0; i < *count; ++i) {
    const std::string name = piece_account(i);
    if (auto opened = os_->open(kTokenService, name); !opened) {
      log::error(kTokenStoreTarget,
                 "get_access_token_chunked: Failed to create entry for chunk {}: {}", i,
                 opened.error());
      return keyring(
          fmt::format("Failed to create keyring entry for chunk {}: {}", i, opened.error()));
    }
    auto piece = os_->get(kTokenService, name);
    if (!piece) {
      log::error(kTokenStoreTarget, "get_access_token_chunked: Failed to read chunk {}: {}", i,
                 piece.error().display());
      return keyring(
          fmt::format("Failed to read access token chunk {}: {}", i, piece.error().display()));
    }
    log::debug(kTokenStoreTarget, "get_access_token_chunked: Read chunk {} ({} bytes)", i,
               piece->size());
    token += *piece;
  }
  log::info(kTokenStoreTarget,
            "get_access_token_chunked: Successfully retrieved token from {} chunks ({} total "
            "bytes)",
            *count, token.size());
  return with_token(std::move(token), fmt::format("Access token retrieved from {} chunks", *count));
}

TokenResult TokenStore::get_access_token() const {
  if (files_) {
    auto t = files_->get_token(kAccessKey);
    if (!t) {
      // The file store's text for a key it does not hold.
      constexpr std::string_view kNoAccessToken = "No access token found";
      // This text has to match what the file store's get_token builds through label_of, letter for
      // letter. If either side changed, a signed-out state would be reported as a plain keyring
      // failure without nothing_stored.
      if (t.error() == kNoAccessToken) {
        return std::unexpected(AuthError::keyring_nothing_stored(std::string(kNoAccessToken)));
      }
      return keyring(t.error());
    }
    return with_token(std::move(*t));
  }
  auto cached = [&]() -> std::optional<TokenResponse> {
    std::shared_lock lock(cache_mu_);
    if (!cache_) return std::nullopt;
    // Copies the token while the shared lock is held, so the reply stays valid when another thread
    // empties the cache straight afterwards.
    return with_token(*cache_);
  };
  if (auto hit = cached()) {
    log::debug(kTokenStoreTarget, "get_access_token: returning cached token");
    return std::move(*hit);
  }
  // Readers that miss the cache queue here, so one of them asks the store and the rest normally
  // find its result in the second check.
  std::lock_guard ops(ops_->mu);
  // Another reader may have filled the cache while this one waited.
  if (auto hit = cached()) {
    log::debug(kTokenStoreTarget, "get_access_token: returning cached token");
    return std::move(*hit);
  }
  // The chunked form goes first because store_chunked writes it before removing an older single
  // entry. If that removal failed, the newer token is still the one returned.
  auto chunked = get_chunked();
  if (chunked) {
    log::info(kTokenStoreTarget, "get_access_token: Retrieved from chunked storage");
    update_cache(chunked->token->expose());
    return chunked;
  }
  log::debug(kTokenStoreTarget, "get_access_token: Chunked storage not found, trying single entry");
  auto single = get_with_retry(kAccessKey, "access token");
  if (single) update_cache(single->token->expose());
  return single;
}

TokenResult TokenStore::get_refresh_token() const {
  if (files_) {
    auto t = files_->get_token(kRefreshKey);
    if (!t) return keyring(t.error());
    return with_token(std::move(*t));
  }
  std::lock_guard ops(ops_->mu);
  log::info(kTokenStoreTarget, "get_refresh_token: Attempting to retrieve token for service: {}",
            kTokenService);
  auto r = get_with_retry(kRefreshKey, "refresh token");
  if (r) {
    log::info(kTokenStoreTarget, "get_refresh_token: Successfully retrieved refresh token");
  } else {
    log::warn(kTokenStoreTarget, "get_refresh_token: Failed to retrieve token: {}",
              r.error().debug());
  }
  return r;
}

// Works through the whole range even when a piece cannot be opened or removed, so one failure does
// not strand the pieces after it. The caller supplies the count because a failed write may have to
// clear more pieces than the stored count names.
void TokenStore::delete_pieces(uint64_t count) const {
  for (uint64_t i = 0; i < count; ++i) {
    const std::string name = piece_account(i);
    if (!os_->open(kTokenService, name)) continue;
    if (auto r = os_->remove(kTokenService, name); r) {
      log::debug(kTokenStoreTarget, "delete_access_token_chunked: Deleted chunk {}", i);
    } else {
      log::warn(kTokenStoreTarget, "delete_access_token_chunked: Failed to delete chunk {}: {}", i,
                r.error().display());
    }
  }
}

bool TokenStore::delete_chunked() const {
  // The count is the only record of how many pieces exist, so it is read first and removed last.
  // If the process stops in between, the next deletion can still find the remaining pieces.
  uint64_t count = read_count().value_or(0);
  if (count == 0) return false;
  log::debug(kTokenStoreTarget, "delete_access_token_chunked: Deleting {} chunks", count);
  delete_pieces(count);
  if (os_->open(kTokenService, count_account())) {
    if (auto r = os_->remove(kTokenService, count_account()); r) {
      log::debug(kTokenStoreTarget, "delete_access_token_chunked: Deleted metadata");
    } else {
      log::warn(kTokenStoreTarget, "delete_access_token_chunked: Failed to delete metadata: {}",
                r.error().display());
    }
  }
  log::info(kTokenStoreTarget,
            "delete_access_token_chunked: Successfully deleted chunked token storage");
  return true;
}

// Tries a plain write first and falls back to delete and rewrite only for a duplicate error. op
// serves only to name the calling method in the log lines. The reply carries no message on
// success; both callers supply their own.
TokenResult TokenStore::store_single(std::string_view account, std::string_view token,
                                     std::string_view op) const {
  const std::string_view what = account == kAccessKey ? "access token" : "refresh token";
  if (auto opened = os_->open(kTokenService, account); !opened) {
    if (account == kRefreshKey) {
      log::error(kTokenStoreTarget, "{}: Failed to create keyring entry: {}", op, opened.error());
    }
    return keyring(fmt::format("Failed to create keyring entry: {}", opened.error()));
  }
  log::debug(kTokenStoreTarget, "{}: Created keyring entry, attempting to set password", op);
  auto set = os_->set(kTokenService, account, token);
  if (set) {
    log::info(kTokenStoreTarget, "{}: Successfully stored {}", op, what);
    return {};
  }
  log::warn(kTokenStoreTarget, "{}: Failed to set password: {}", op, set.error().display());
  // For any other error the old entry is left alone: deleting it would give up a working token
  // while the store may refuse the new one too.
  if (!is_duplicate(set.error())) {
    log::error(kTokenStoreTarget, "{}: Non-duplicate error, preserving existing credential: {}", op,
               set.error().display());
    return keyring(set.error(), fmt::format("Failed to store {}: {}", what, set.error().display()));
  }
  log::info(kTokenStoreTarget, "{}: Detected 'already exists' error, deleting and retrying", op);
  (void)os_->remove(kTokenService, account);
  // This is the only second try; whatever error it gives is final.
  auto again = os_->set(kTokenService, account, token);
  if (!again) {
    log::error(kTokenStoreTarget, "{}: Failed to store after retry: {}", op,
               again.error().display());
    return keyring(again.error(), fmt::format("Failed to store {} after retry: {}", what,
                                              again.error().display()));
  }
  log::info(kTokenStoreTarget, "{}: Successfully stored {} after retry", op, what);
  return {};
}

TokenResult TokenStore::store_chunked(std::string_view token) const {
  constexpr std::string_view op = "store_access_token_chunked";
  // Must be read before anything is written, because the new count replaces it. Both the cleanup
  // after a failure and the trimming of surplus pieces depend on the old value.
  const uint64_t old_count = read_count().value_or(0);
  auto pieces = split_token(token);
  log::info(kTokenStoreTarget, "{}: Storing token in {} chunks", op, pieces.size());
  // A failed write leaves no chunked form behind: neither its own pieces nor those of an older
  // token that it had begun to overwrite.
  auto fail = [&](uint64_t written, std::string message,
                  const platform::EntryError& cause = platform::EntryError{}) -> TokenResult {
    // The larger number covers both tokens. With 5 old pieces and a failed write of piece 1,
    // written is 2 and pieces 0 to 4 go; with 2 old pieces and a failed write of piece 3, written
    // is 4 and pieces 0 to 3 go.
    delete_pieces(std::max(old_count, written));
    if (os_->open(kTokenService, count_account()))
      (void)os_->remove(kTokenService, count_account());
    return keyring(cause, std::move(message));
  };
  for (uint64_t i = 0; i < pieces.size(); ++i) {
    const std::string name = piece_account(i);
    if (auto opened = os_->open(kTokenService, name); !opened) {
      log::error(kTokenStoreTarget, "{}: Failed to create entry for chunk {}: {}", op, i,
                 opened.error());
      // Piece i was never written here, so i pieces are enough to clear; after a failed write
      // below, i + 1 takes in the failed piece as well.
      return fail(
          i, fmt::format("Failed to create keyring entry for chunk {}: {}", i, opened.error()));
    }
    if (auto set = os_->set(kTokenService, name, pieces[i]); !set) {
      log::error(kTokenStoreTarget, "{}: Failed to store chunk {}: {}", op, i,
                 set.error().display());
      return fail(
          i + 1, fmt::format("Failed to store access token chunk {}: {}", i, set.error().display()),
          set.error());
    }
    log::debug(kTokenStoreTarget, "{}: Stored chunk {} ({} bytes)", op, i, pieces[i].size());
  }
  if (auto opened = os_->open(kTokenService, count_account()); !opened) {
    log::error(kTokenStoreTarget, "{}: Failed to create metadata entry: {}", op, opened.error());
    return fail(pieces.size(), fmt::format("Failed to create metadata entry: {}", opened.error()));
  }
  // The count goes in after the last piece because it is what makes the chunked form visible to
  // readers. If there was no older count and the process stopped earlier, a later read would fall
  // back to the single entry.
  if (auto set = os_->set(kTokenService, count_account(), std::to_string(pieces.size())); !set) {
    log::error(kTokenStoreTarget, "{}: Failed to store metadata: {}", op, set.error().display());
    return fail(pieces.size(),
                fmt::format("Failed to store chunk metadata: {}", set.error().display()),
                set.error());
  }
  // Pieces of an older, longer token.
  for (uint64_t i = pieces.size(); i < old_count; ++i) {
    // With 5 old pieces and 3 new ones this removes pieces 3 and 4. The new count no longer
    // reaches them, so a failed removal cannot affect reads and is ignored.
    if (os_->open(kTokenService, piece_account(i))) {
      (void)os_->remove(kTokenService, piece_account(i));
    }
  }
  // An older single-form token must not outlive this one behind the chunked form.
  if (os_->open(kTokenService, kAccessKey)) {
    // Having no single entry is the normal case and is not logged. Another failure only warns,
    // since the new token is already complete and reads prefer it.
    if (auto r = os_->remove(kTokenService, kAccessKey); !r && !r.error().no_entry()) {
      log::warn(kTokenStoreTarget, "{}: Failed to remove the single-entry token: {}", op,
                r.error().display());
    }
  }
  log::info(kTokenStoreTarget, "{}: Successfully stored token in {} chunks", op, pieces.size());
  // The cache stays empty after a chunked write; the next get_access_token fills it from the
  // store.
  return with_message(fmt::format("Access token stored in {} chunks", pieces.size()));
}

TokenResult TokenStore::store_access_token(std::string_view token) const {
  // Cached reads do not wait for ops_, so emptying the cache before locking stops them from
  // returning the old token while this call queues.
  invalidate_cache();
  if (files_) {
    auto r = files_->store_token(kAccessKey, token);
    if (!r) return keyring(r.error());
    return with_message(std::move(*r));
  }
  std::lock_guard ops(ops_->mu);
  // A read that finished between the first emptying and this lock may have refilled it.
  invalidate_cache();
  log::info(kTokenStoreTarget, "store_access_token: Attempting to store token for service: {}",
            kTokenService);
  // The limit itself still fits one entry: 1280 bytes are stored singly, while 1281 ASCII bytes
  // become pieces of 1280 and 1.
  if (token.size() > kMaxSingleTokenBytes) {
    log::info(kTokenStoreTarget,
              "store_access_token: Token length ({}) exceeds Windows limit ({}), using chunked "
              "storage",
              token.size(), kMaxSingleTokenBytes);
    return store_chunked(token);
  }
  auto stored = store_single(kAccessKey, token, "store_access_token");
  if (!stored) return stored;
  // Only now that the new token is in place do the pieces of an older one go.
  delete_chunked();
  log::debug(kTokenStoreTarget,
             "store_access_token: Cleared any stale chunked entries before single-entry write");
  // Reached only after the store accepted the token, and still under ops_. A failed write leaves
  // the cache empty, so the next read asks the store.
  update_cache(token);
  return with_message("Access token stored successfully");
}

TokenResult TokenStore::store_refresh_token(std::string_view token) const {
  if (files_) {
    auto r = files_->store_token(kRefreshKey, token);
    if (!r) return keyring(r.error());
    return with_message(std::move(*r));
  }
  std::lock_guard ops(ops_->mu);
  log::info(kTokenStoreTarget, "store_refresh_token: Attempting to store token for service: {}",
            kTokenService);
  auto stored = store_single(kRefreshKey, token, "store_refresh_token");
  if (!stored) return stored;
  return with_message("Refresh token stored successfully");
}

TokenResult TokenStore::delete_single(std::string_view account, std::string_view op,
                                      std::string_view what) const {
  if (auto opened = os_->open(kTokenService, account); !opened) {
    return keyring(fmt::format("Failed to create keyring entry: {}", opened.error()));
  }
  std::string capital(what);
  // Plain ASCII arithmetic: what must be non-empty and begin with a lower-case letter, as "access
  // token" does to become "Access token".
  capital[0] = static_cast<char>(capital[0] - 'a' + 'A');
  auto r = os_->remove(kTokenService, account);
  if (r) {
    log::info(kTokenStoreTarget, "{}: Successfully deleted {}", op, what);
    return with_message(fmt::format("{} deleted successfully", capital));
  }
  // An absent entry counts as success, so deleting twice is not an error.
  if (r.error().no_entry()) {
    log::info(kTokenStoreTarget, "{}: No token to delete", op);
    return with_message(fmt::format("No {} to delete", what));
  }
  log::error(kTokenStoreTarget, "{}: Failed to delete: {}", op, r.error().display());
  return keyring(r.error(), fmt::format("Failed to delete {}: {}", what, r.error().display()));
}

TokenResult TokenStore::delete_access_token() const {
  invalidate_cache();
  if (files_) {
    auto r = files_->delete_token(kAccessKey);
    if (!r) return keyring(r.error());
    return with_message(std::move(*r));
  }
  std::lock_guard ops(ops_->mu);
  invalidate_cache();
  log::info(kTokenStoreTarget, "delete_access_token: Attempting to delete token for service: {}",
            kTokenService);
  // Both forms are removed, because a read that finds no pieces would otherwise return a leftover
  // single entry.
  const bool had_pieces = delete_chunked();
  auto r = delete_single(kAccessKey, "delete_access_token", "access token");
  // A chunked token has no single entry beside it: removing its pieces was the deletion.
  if (r && had_pieces) r->message = "Access token deleted successfully";
  return r;
}

TokenResult TokenStore::delete_refresh_token() const {
  if (files_) {
    auto r = files_->delete_token(kRefreshKey);
    if (!r) return keyring(r.error());
    return with_message(std::move(*r));
  }
  std::lock_guard ops(ops_->mu);
  log::info(kTokenStoreTarget, "delete_refresh_token: Attempting to delete token for service: {}",
            kTokenService);
  return delete_single(kRefreshKey, "delete_refresh_token", "refresh token");
}

}  // namespace kestrin::auth
