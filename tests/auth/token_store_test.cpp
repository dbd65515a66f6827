/*
 * Checks how access and refresh tokens are kept in a secret store whose entries hold at most 1280
 * bytes of a token. A longer token becomes numbered pieces plus an entry with their count, and a
 * write in one form has to remove the other. The tests share a fake secret store with the code:
 * they read its entries directly, count its calls and inject faults. Access tokens also pass
 * through a cache in the store object, which decides whether a read reaches the fake at all.
 */
#include "auth/token_store.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "common/logging.hpp"
#include "fakes/fake_secret_store.hpp"

namespace kestrin::auth {
namespace {

using fakes::FakeSecretStore;
using Op = FakeSecretStore::Op;

std::string token_of(const TokenResult& r) {
  EXPECT_TRUE(r) << (r ? "" : r.error().display());
  return r && r->token ? r->token->expose() : std::string();
}

class TokenStoreTest : public ::testing::Test {
 protected:
  // Looks into the fake directly, past the store and its cache; nullopt means that the entry does
  // not exist.
  std::optional<std::string> entry(std::string_view account) const {
    return fake_->value(kTokenService, account);
  }
  std::shared_ptr<FakeSecretStore> fake_ = std::make_shared<FakeSecretStore>();
  TokenStore store_{fake_, TokenStoreSettings{std::chrono::milliseconds(1)}};
};

TEST(SplitToken, PiecesNeverSplitACharacter) {
  struct Case {
    std::string token;
    std::vector<size_t> sizes;
  };
  const std::string two = "\xC3\xA9";                           // 2 bytes
  const std::string three = "\xE2\x82\xAC";                     // 3 bytes
  std::string straddle = std::string(1278, 'a') + three + "b";  // the character covers 1279..1281
  // For straddle, 1278 letters leave room for two of the character's three bytes, so the first
  // piece ends at 1278 and the second holds 3 + 1 = 4 bytes. The 2000 bytes of two-byte characters
  // divide as 1280 + 720, because 1280 is even. An empty token gives no pieces.
  const Case cases[] = {
      {std::string(1280, 'a'), {1280}},
      {std::string(1281, 'a'), {1280, 1}},
      {std::string(2561, 'a'), {1280, 1280, 1}},
      {[&] {
         std::string s;
         for (int i = 0; i < 1000; ++i) s += two;
         return s;
       }(),
       {1280, 720}},
      {straddle, {1278, 4}},
      {std::string(1279, 'a') + three, {1279, 3}},
      {"", {}},
  };
  for (const Case& c : cases) {
    auto pieces = split_token(c.token);
    std::vector<size_t> sizes;
    std::string joined;
    for (auto p : pieces) {
      sizes.push_back(p.size());
      joined += p;
    }
    EXPECT_EQ(sizes, c.sizes);
    EXPECT_EQ(joined, c.token);
  }
}

TEST_F(TokenStoreTest, SingleAndChunkedFormsReplaceEachOther) {
  auto stored = store_.store_access_token(std::string(1280, 's'));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->message, "Access token stored successfully");
  EXPECT_EQ(entry("access_token"), std::string(1280, 's'));

  const std::string long_token = std::string(1281, 'L');
  stored = store_.store_access_token(long_token);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->message, "Access token stored in 2 chunks");
  EXPECT_EQ(entry("access_token_chunks"), "2");
  EXPECT_EQ(entry("access_token_part_0"), std::string(1280, 'L'));
  EXPECT_EQ(entry("access_token_part_1"), "L");
  // The older single entry is gone, so it can never be returned in place of the new token.
  EXPECT_EQ(entry("access_token"), std::nullopt);

  auto read = store_.get_access_token();
  EXPECT_EQ(token_of(read), long_token);
  EXPECT_EQ(read->message, "Access token retrieved from 2 chunks");

  ASSERT_TRUE(store_.store_access_token("short"));
  EXPECT_EQ(fake_->accounts(kTokenService), std::vector<std::string>{"access_token"});

  // A longer chunked token then a shorter chunked one: no surplus piece stays.
  ASSERT_TRUE(store_.store_access_token(std::string(3000, 'x')));
  // 3000 bytes took parts 0 to 2 (1280, 1280, 440); 1500 bytes need only 0 and 1 (1280, 220), so
  // part 2 has to be deleted.
  ASSERT_TRUE(store_.store_access_token(std::string(1500, 'y')));
  EXPECT_EQ(fake_->accounts(kTokenService),
            (std::vector<std::string>{"access_token_chunks", "access_token_part_0",
                                      "access_token_part_1"}));
}

TEST_F(TokenStoreTest, CacheServesReadsUntilTheNextWrite) {
  ASSERT_TRUE(store_.store_access_token("first"));
  fake_->reset_counts();
  EXPECT_EQ(token_of(store_.get_access_token()), "first");
  EXPECT_EQ(fake_->calls(Op::Get), 0);  // filled by the single-form write

  // A chunked write, unlike the short one above, leaves the cache unfilled: the first read goes to
  // the fake and reports its chunks in message, and the second is served from the cache without
  // one.
  ASSERT_TRUE(store_.store_access_token(std::string(2000, 'c')));
  fake_->reset_counts();
  auto read = store_.get_access_token();
  EXPECT_EQ(token_of(read), std::string(2000, 'c'));
  EXPECT_TRUE(read->message);
  const int reads = fake_->calls(Op::Get);
  EXPECT_GT(reads, 0);
  read = store_.get_access_token();
  EXPECT_EQ(token_of(read), std::string(2000, 'c'));
  EXPECT_FALSE(read->message);  // from the cache
  EXPECT_EQ(fake_->calls(Op::Get), reads);

  auto deleted = store_.delete_access_token();
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->message, "Access token deleted successfully");
  // Deletion has to empty the cache too, or this read would still return the token.
  auto none = store_.get_access_token();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "Keyring error: No access token found");
  deleted = store_.delete_access_token();
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->message, "No access token to delete");
}

TEST_F(TokenStoreTest, BrokenChunkedFormFallsBackToTheSingleEntry) {
  struct Case {
    std::string name;
    std::function<void()> setup;
  };
  const Case cases[] = {
      {"count is not a number", [&] { fake_->put(kTokenService, "access_token_chunks", "abc"); }},
      {"a piece is missing",
       [&] {
         fake_->put(kTokenService, "access_token_chunks", "2");
         fake_->put(kTokenService, "access_token_part_0", "x");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TokenStore store(fake_, TokenStoreSettings{std::chrono::milliseconds(1)});
    for (const auto& a : fake_->accounts(kTokenService)) (void)fake_->remove(kTokenService, a);
    c.setup();
    auto none = store.get_access_token();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "No access token found");
    // The failed read above was not remembered: the same store finds the single entry as soon as
    // it exists.
    fake_->put(kTokenService, "access_token", "single");
    EXPECT_EQ(token_of(store.get_access_token()), "single");
  }
}

TEST_F(TokenStoreTest, ReadFailuresAreRetriedThenReported) {
  fake_->put(kTokenService, "refresh_token", "r");
  // The final 2 is the number of failures; -1 below means without end.
  fake_->inject({Op::Get, "refresh_token", "daemon busy", 0, 2});
  EXPECT_EQ(token_of(store_.get_refresh_token()), "r");  // the third attempt succeeds

  fake_->inject({Op::Get, "refresh_token", "daemon gone", 0, -1});
  fake_->reset_counts();
  auto r = store_.get_refresh_token();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Failed to retrieve refresh token after 3 attempts: daemon gone");
  // The earlier successful read did not save this one, so the refresh token was not kept in the
  // cache. Three calls for three attempts also show that no count entry is looked up.
  EXPECT_EQ(fake_->calls(Op::Get), 3);
  EXPECT_EQ(r.error().debug(),
            "KeyringError(\"Failed to retrieve refresh token after 3 attempts: daemon gone\")");

  fake_->clear_faults();
  // One fault is enough to fail the call, so an error on opening the entry is not retried.
  fake_->inject({Op::Open, "refresh_token", "bad name", 0, 1});
  r = store_.get_refresh_token();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Failed to create keyring entry: bad name");
}

TEST_F(TokenStoreTest, AMissingStoreIsToldApartAndNotRetried) {
  // The trailing true marks the fault as a missing store, which the result passes on as
  // store_unavailable.
  fake_->inject({Op::Get, "", "no bus", 0, -1, true});
  fake_->inject({Op::Set, "", "no bus", 0, -1, true});
  fake_->inject({Op::Remove, "", "no bus", 0, -1, true});
  fake_->reset_counts();
  auto got = store_.get_refresh_token();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().store_unavailable);
  EXPECT_EQ(got.error().display(), "Keyring error: Failed to retrieve refresh token: no bus");
  EXPECT_EQ(fake_->calls(Op::Get), 1);
  const std::string long_token(3000, 'x');
  // All six calls run while the list is built, before the first check. The long token takes the
  // chunked path, so both forms of writing are covered.
  for (auto r : {store_.get_access_token(), store_.store_access_token("t"),
                 store_.store_access_token(long_token), store_.store_refresh_token("t"),
                 store_.delete_access_token(), store_.delete_refresh_token()}) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().store_unavailable) << r.error().display();
    EXPECT_EQ(r.error().kind, AuthError::Kind::KeyringError);
  }
  // Any other failure is no missing store.
  fake_->clear_faults();
  fake_->inject({Op::Set, "refresh_token", "locked", 0, 1});
  auto locked = store_.store_refresh_token("t");
  ASSERT_FALSE(locked);
  EXPECT_FALSE(locked.error().store_unavailable);
}

TEST_F(TokenStoreTest, WriteFailures) {
  ASSERT_TRUE(store_.store_refresh_token("old"));
  // "already exists": delete and write once more.
  fake_->inject({Op::Set, "refresh_token", "item already exists", 0, 1});
  auto r = store_.store_refresh_token("new");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->message, "Refresh token stored successfully");
  EXPECT_EQ(entry("refresh_token"), "new");
  // Any other failure preserves the stored token.
  fake_->inject({Op::Set, "refresh_token", "locked", 0, 1});
  // Deleting is reserved for the "already exists" case; doing it here would lose the stored token
  // when the write then fails.
  r = store_.store_refresh_token("newer");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Keyring error: Failed to store refresh token: locked");
  EXPECT_EQ(entry("refresh_token"), "new");

  // A failed single write keeps the older chunked token readable.
  ASSERT_TRUE(store_.store_access_token(std::string(2000, 'c')));
  fake_->inject({Op::Set, "access_token", "locked", 0, 1});
  // The chunked entries may be removed only after the single write has succeeded.
  ASSERT_FALSE(store_.store_access_token("short"));
  EXPECT_EQ(token_of(store_.get_access_token()), std::string(2000, 'c'));

  // A failed chunked write leaves no chunked form and no count entry.
  fake_->inject({Op::Set, "access_token_part_1", "full", 0, 1});
  auto c = store_.store_access_token(std::string(3000, 'd'));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message, "Failed to store access token chunk 1: full");
  // The fault hit the second of three pieces, after part 0 was written. Neither that piece nor the
  // earlier 2000-byte token is left, so a failed chunked write costs the old access token, unlike
  // a failed single write.
  EXPECT_TRUE(fake_->accounts(kTokenService) == std::vector<std::string>{"refresh_token"});
}

TEST_F(TokenStoreTest, ConcurrentReadsNeverCacheAnOlderToken) {
  ASSERT_TRUE(store_.store_access_token(std::string(1500, '0')));
  std::atomic<bool> done{false};
  // Chunked tokens matter here because a read, not the write, puts them in the cache. A read that
  // starts before a write and ends after it must not leave the old token there.
  std::thread reader([&] {
    while (!done) (void)store_.get_access_token();
  });
  std::string last;
  for (int i = 1; i <= 30; ++i) {
    // The number at the end makes each token unique, since the filling digit repeats every ten
    // rounds.
    last = std::string(1500, static_cast<char>('0' + i % 10)) + std::to_string(i);
    ASSERT_TRUE(store_.store_access_token(last));
  }
  done = true;
  reader.join();
  EXPECT_EQ(token_of(store_.get_access_token()), last);
}

TEST_F(TokenStoreTest, TokensNeverReachTheLog) {
  log::CaptureSink sink;
  ASSERT_TRUE(store_.store_access_token("tok-secret-1"));
  // 1300 + 12 bytes split into 1280 and 32, so the first piece holds only z. That is why the loop
  // below searches for "zzzz" as well as for the marker.
  ASSERT_TRUE(store_.store_access_token(std::string(1300, 'z') + "tok-secret-2"));
  (void)store_.get_access_token();
  ASSERT_TRUE(store_.store_refresh_token("tok-secret-3"));
  (void)store_.get_refresh_token();
  for (const auto& r : sink.records()) {
    EXPECT_EQ(r.message.find("tok-secret"), std::string::npos) << r.message;
    EXPECT_EQ(r.message.find("zzzz"), std::string::npos) << r.message;
  }
}

}  // namespace
}  // namespace kestrin::auth
