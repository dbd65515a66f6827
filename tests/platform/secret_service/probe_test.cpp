// Run by secret_service_test.cpp in an environment it prepares (a private session bus with an
// unlocked keyring daemon, or an address where no bus answers); never on its own.
#include <gtest/gtest.h>

#include "credentials/credentials.hpp"
#include "credentials/scope.hpp"
#include "platform/secret_service.hpp"
#include "support/assert_ok.hpp"

namespace kestrin::platform {
namespace {

// The parent test looks for "2 tests" passed when it runs InTestBus.*, so adding or removing a
// case in this suite means changing that count there. Accounts A and B share one service, which
// shows that replacing one entry leaves its neighbour alone.
TEST(InTestBus, EntriesRoundTrip) {
  SecretServiceStore store;
  const std::string service = "com.vexora.studio.test";
  ASSERT_TRUE(store.reachable());
  ASSERT_TRUE(store.open(service, "A"));
  auto missing = store.get(service, "A");
  ASSERT_FALSE(missing);
  // A missing entry has its own kind of error, no_entry(), distinct from the unavailable() that
  // the WithoutBus case expects.
  EXPECT_TRUE(missing.error().no_entry()) << missing.error().display();

  // The line break and the multi-byte UTF-8 characters must come back byte for byte.
  const std::string text = "line one\nzwei \xC3\xA9\xE2\x82\xAC";
  auto set = store.set(service, "A", text);
  ASSERT_OK(set);
  ASSERT_TRUE(store.set(service, "B", "other"));
  EXPECT_EQ(store.get(service, "A").value_or("?"), text);
  ASSERT_TRUE(store.set(service, "A", "replaced"));
  EXPECT_EQ(store.get(service, "A").value_or("?"), "replaced");
  EXPECT_EQ(store.get(service, "B").value_or("?"), "other");

  ASSERT_TRUE(store.remove(service, "A"));
  // Removing twice is not silent: the second call fails with no_entry().
  auto again = store.remove(service, "A");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().no_entry());
  EXPECT_FALSE(store.get(service, "A"));
  // The byte 0xFF never occurs in valid UTF-8, which D-Bus requires of its strings, so this
  // account name is refused.
  EXPECT_FALSE(store.open(service, "bad\xFF"));
}

TEST(InTestBus, ChunkedRecordRoundTrips) {
  auto os = std::make_shared<SecretServiceStore>();
  // The store writes through the same os object, so the raw entries beneath a record can be looked
  // up by name.
  credentials::CredentialStore store{credentials::EntryStore(os)};
  const std::string account = credentials::project_credential_scope("p-1");
  std::map<std::string, std::string> secrets;
  // Forty values of 40 characters make 1600 characters before any name is counted, enough for the
  // record to spill into a __CHUNK_2 entry.
  for (int i = 0; i < 40; ++i) secrets["KEY_" + std::to_string(i)] = std::string(40, 's');
  auto stored = store.set_credential(credentials::kProjectService, account, secrets);
  ASSERT_OK(stored);
  EXPECT_TRUE(os->get(credentials::kProjectService, account + "__CHUNK_2"));
  EXPECT_EQ(store.list_credential_names(credentials::kProjectService, account).size(), 40u);
  EXPECT_EQ(store.get_credential(credentials::kProjectService, account, "KEY_3"),
            std::string(40, 's'));
  store.delete_credential_entry(credentials::kProjectService, account);
  // The raw lookup shows that deletion took a chunk along, which an empty name list alone would
  // not prove.
  EXPECT_FALSE(os->get(credentials::kProjectService, account + "__CHUNK_1"));
  EXPECT_TRUE(store.list_credential_names(credentials::kProjectService, account).empty());
}

TEST(WithoutBus, OperationsSayNoServiceAnswers) {
  SecretServiceStore store;
  auto set = store.set("com.vexora.studio.test", "A", "x");
  ASSERT_FALSE(set);
  EXPECT_TRUE(set.error().unavailable());
  EXPECT_NE(set.error().display().find("no Secret Service answers"), std::string::npos)
      << set.error().display();
  auto get = store.get("com.vexora.studio.test", "A");
  ASSERT_FALSE(get);
  // With no bus, a read must not pass for a missing entry: callers could take that to mean nothing
  // was ever stored.
  EXPECT_TRUE(get.error().unavailable());
  auto removed = store.remove("com.vexora.studio.test", "A");
  ASSERT_FALSE(removed);
  EXPECT_TRUE(removed.error().unavailable());
  auto reachable = store.reachable();
  ASSERT_FALSE(reachable);
  EXPECT_TRUE(reachable.error().unavailable());

  // The credential records above it keep the kind.
  credentials::EntryStore entries(std::make_shared<SecretServiceStore>());
  auto written = entries.write(credentials::kProjectService, "PROJECT_X", "text");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, credentials::CredentialError::Kind::Unavailable);
  EXPECT_TRUE(written.error().display().starts_with("Keyring error: "));
  EXPECT_FALSE(entries.reachable());
}

}  // namespace
}  // namespace kestrin::platform
