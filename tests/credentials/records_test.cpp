#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/logging.hpp"
#include "common/text.hpp"
#include "credentials/credentials.hpp"
#include "credentials/scope.hpp"
#include "fakes/fake_secret_store.hpp"

namespace kestrin::credentials {
namespace {

using fakes::FakeSecretStore;
using namespace std::chrono;
using Op = FakeSecretStore::Op;

constexpr std::string_view kService = kProjectService;
const std::string kAccount = "PROJECT_X";

std::string chunk(int i) { return kAccount + "__CHUNK_" + std::to_string(i); }

class RecordsTest : public ::testing::Test {
 protected:
  nlohmann::json decoded(const std::string& account) const {
    auto text = fake_->value(kService, account);
    EXPECT_TRUE(text) << account;
    return nlohmann::json::parse(*base64_decode_strict(text.value_or("")));
  }
  // A record whose stored JSON is exactly `n` bytes long.
  CredentialRecord record_of_length(size_t n, char fill = 'x') const {
    CredentialRecord r{kAccount, "c", "u", "", {}};
    r.value = std::string(n - serialize_record(r)->size(), fill);
    return r;
  }
  void put_encoded(const std::string& account, std::string_view json_text) {
    fake_->put(kService, account, base64_encode(json_text));
  }
  std::vector<std::string> accounts() const { return fake_->accounts(kService); }

  std::shared_ptr<FakeSecretStore> fake_ = std::make_shared<FakeSecretStore>();
  system_clock::time_point now_ = sys_days{2025y / 1 / 31} + 9h + 5min + 7s + 123456789ns;
  CredentialStore store_{EntryStore(fake_), [this] { return now_; }};
};

TEST(Rfc3339, UsesTheFractionDigitsTheValueNeeds) {
  const auto t = sys_days{2025y / 1 / 31} + 9h + 5min + 7s;
  EXPECT_EQ(format_rfc3339(t), "2025-01-31T09:05:07+00:00");
  EXPECT_EQ(format_rfc3339(t + 120ms), "2025-01-31T09:05:07.120+00:00");
  EXPECT_EQ(format_rfc3339(t + 1us), "2025-01-31T09:05:07.000001+00:00");
  EXPECT_EQ(format_rfc3339(t + 100ns), "2025-01-31T09:05:07.000000100+00:00");
}

TEST_F(RecordsTest, StoredFormFollowsTheChunkBoundary) {
  struct Case {
    size_t json_bytes;
    std::vector<size_t> chunk_sizes;  // empty: one entry
  };
  const Case cases[] = {{936, {}}, {937, {1250, 2}}, {2811, {1250, 1250, 1248}}, {100, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json_bytes);
    CredentialRecord r = record_of_length(c.json_bytes);
    ASSERT_TRUE(store_.store_credential_record(kService, kAccount, r));
    auto main = fake_->value(kService, kAccount);
    ASSERT_TRUE(main);
    std::vector<std::string> want = {kAccount};
    if (c.chunk_sizes.empty()) {
      EXPECT_EQ(main->size(), (c.json_bytes + 2) / 3 * 4);
    } else {
      EXPECT_EQ(decoded(kAccount),
                nlohmann::json::parse(R"({"__chunked":true,"chunk_count":)" +
                                      std::to_string(c.chunk_sizes.size()) + "}"));
      for (size_t i = 0; i < c.chunk_sizes.size(); ++i) {
        EXPECT_EQ(fake_->value(kService, chunk(static_cast<int>(i + 1)))->size(), c.chunk_sizes[i]);
        want.push_back(chunk(static_cast<int>(i + 1)));
      }
    }
    // Whatever the form before, only this record's entries remain.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(accounts(), want);
    auto back = store_.read_credential_record(kService, kAccount);
    ASSERT_TRUE(back);
    EXPECT_EQ((*back)["value"], r.value);
  }
}

TEST_F(RecordsTest, SecretsMergeAndKeepTheirCreationTime) {
  ASSERT_TRUE(store_.set_credential(kService, kAccount, {{"B_KEY", "one\n\"two\""}}));
  auto first = decoded(kAccount);
  EXPECT_EQ(first["created_at"], "2025-01-31T09:05:07.123456789+00:00");
  EXPECT_EQ(first["updated_at"], first["created_at"]);
  EXPECT_EQ(first["key"], kAccount);

  now_ += 1s;
  ASSERT_TRUE(store_.set_credential(kService, kAccount, {{"A_KEY", ""}}));
  ASSERT_TRUE(store_.set_credential(kService, kAccount, {{"B_KEY", "three"}}));
  auto second = decoded(kAccount);
  EXPECT_EQ(second["created_at"], first["created_at"]);
  EXPECT_EQ(second["updated_at"], "2025-01-31T09:05:08.123456789+00:00");
  EXPECT_EQ(second["properties"], nlohmann::json::parse(R"(["A_KEY","B_KEY"])"));
  // The stored member order is fixed.
  auto text = *base64_decode_strict(*fake_->value(kService, kAccount));
  EXPECT_TRUE(text.starts_with(R"({"key":"PROJECT_X","created_at":)")) << text;
  EXPECT_NE(text.find(R"(,"properties":["A_KEY","B_KEY"]})"), std::string::npos) << text;

  EXPECT_EQ(store_.list_credential_names(kService, kAccount),
            (std::vector<std::string>{"A_KEY", "B_KEY"}));
  EXPECT_EQ(store_.get_credential(kService, kAccount, "B_KEY"), "three");
  EXPECT_EQ(store_.get_credential(kService, kAccount, "A_KEY"), "");
  EXPECT_EQ(store_.get_credential(kService, kAccount, "b_key"), std::nullopt);
  EXPECT_EQ(store_.load_credentials(kService, kAccount),
            (std::map<std::string, std::string>{{kAccount, R"({"A_KEY":"","B_KEY":"three"})"}}));

  const int sets = fake_->calls(Op::Set);
  EXPECT_EQ(store_.remove_credential(kService, kAccount, "C_KEY"), false);
  EXPECT_EQ(fake_->calls(Op::Set), sets);  // nothing written
  EXPECT_EQ(store_.remove_credential(kService, kAccount, "A_KEY"), true);
  EXPECT_EQ(store_.remove_credential(kService, kAccount, "B_KEY"), true);
  EXPECT_TRUE(accounts().empty());
  EXPECT_TRUE(store_.list_credential_names(kService, kAccount).empty());
  EXPECT_TRUE(store_.load_credentials(kService, kAccount).empty());
}

TEST_F(RecordsTest, UnreadableRecordsReadAsAbsent) {
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string warning;  // empty: no warning at all
  };
  const std::string marker3 = R"({"__chunked":true,"chunk_count":3})";
  const Case cases[] = {
      {"not base64", [&] { fake_->put(kService, kAccount, "a b="); }, "Base64 decode error"},
      {"padding in the middle", [&] { fake_->put(kService, kAccount, "YQ==YQ=="); },
       "Base64 decode error"},
      {"unused bits set", [&] { fake_->put(kService, kAccount, "YR=="); }, "Base64 decode error"},
      {"not UTF-8", [&] { put_encoded(kAccount, "\xFF\xFE"); }, "UTF-8 decode error"},
      {"not JSON", [&] { put_encoded(kAccount, "{"); }, "JSON parse error for PROJECT_X"},
      {"missing chunk",
       [&] {
         put_encoded(kAccount, marker3);
         fake_->put(kService, chunk(1), "eyJ2");
         fake_->put(kService, chunk(3), "fQ==");
       },
       "Missing chunk 2 for key PROJECT_X"},
      {"zero chunks", [&] { put_encoded(kAccount, R"({"__chunked":true,"chunk_count":0})"); },
       "JSON parse error for reassembled PROJECT_X"},
      {"bad count", [&] { put_encoded(kAccount, R"({"__chunked":true,"chunk_count":-1})"); }, ""},
      {"platform failure",
       [&] {
         put_encoded(kAccount, R"({"value":"{\"A\":\"1\"}"})");
         fake_->inject({Op::Get, kAccount, "the bus is gone", 0, 1});
       },
       "Keyring read error for com.vexora.studio:credentials.project/PROJECT_X: the bus is gone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& a : accounts()) fake_->put(kService, a, "");
    fake_->clear_faults();
    c.setup();
    fake_->reset_counts();
    log::CaptureSink sink;
    EXPECT_EQ(store_.get_credential(kService, kAccount, "A"), std::nullopt);
    if (c.warning.empty()) {
      EXPECT_TRUE(sink.records().empty());
    } else {
      EXPECT_TRUE(sink.contains(c.warning, "kestrin::credentials")) << c.warning;
    }
    if (c.name == "missing chunk") {
      EXPECT_EQ(fake_->calls(Op::Get), 3);  // chunk 3 is not read
    }
  }
}

TEST_F(RecordsTest, ValueWithoutStringMembersHasNoSecrets) {
  put_encoded(kAccount, R"({"value":"{\"A\":\"1\",\"B\":2}","created_at":"then"})");
  EXPECT_EQ(store_.list_credential_names(kService, kAccount), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(store_.get_credential(kService, kAccount, "A"), std::nullopt);
  EXPECT_EQ(store_.remove_credential(kService, kAccount, "A"), false);
  ASSERT_TRUE(store_.set_credential(kService, kAccount, {{"C", "3"}}));
  EXPECT_EQ(decoded(kAccount)["value"], R"({"C":"3"})");
  EXPECT_EQ(decoded(kAccount)["created_at"], "then");

  // A marker that is not chunked is the record itself: one without secrets.
  put_encoded(kAccount, R"({"__chunked":false,"chunk_count":1})");
  EXPECT_TRUE(store_.list_credential_names(kService, kAccount).empty());
  log::CaptureSink sink;
  EXPECT_TRUE(store_.load_credentials(kService, kAccount).empty());
  EXPECT_TRUE(sink.contains("is missing the `value` field"));
}

TEST_F(RecordsTest, FailedWriteLeavesTheOldRecordReadable) {
  struct Case {
    std::string name;
    size_t old_bytes;
    size_t new_bytes;
    std::string failing;  // the entry whose write fails
  };
  const Case cases[] = {
      {"single to chunked, chunk 2", 100, 3000, chunk(2)},
      {"chunked to longer, chunk 3", 2811, 4000, chunk(3)},
      {"chunked to shorter, chunk 2", 2811, 1500, chunk(2)},
      {"chunked to chunked, marker", 2000, 3500, kAccount},
      {"chunked to single, main entry", 2000, 100, kAccount},
      {"single to single", 100, 120, kAccount},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_.delete_credential_entry(kService, kAccount);
    fake_->clear_faults();
    CredentialRecord old_record = record_of_length(c.old_bytes, 'o');
    ASSERT_TRUE(store_.store_credential_record(kService, kAccount, old_record));
    const auto entries_before = accounts();

    fake_->inject({Op::Set, c.failing, "disk full", 0, 1});
    auto r = store_.store_credential_record(kService, kAccount, record_of_length(c.new_bytes, 'n'));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, CredentialError::Kind::Keyring);
    EXPECT_NE(r.error().message.find("disk full"), std::string::npos);

    auto back = store_.read_credential_record(kService, kAccount);
    ASSERT_TRUE(back);
    EXPECT_EQ((*back)["value"], old_record.value);
    EXPECT_EQ(accounts(), entries_before);
  }
}

TEST_F(RecordsTest, ConcurrentAdditionsKeepEverySecret) {
  constexpr int kPerThread = 40;
  auto add = [&](char prefix) {
    for (int i = 0; i < kPerThread; ++i) {
      std::string name = std::string(1, prefix) + std::to_string(i);
      ASSERT_TRUE(store_.set_credential(kService, kAccount, {{name, std::string(40, prefix)}}));
    }
  };
  std::thread a(add, 'A'), b(add, 'B');
  a.join();
  b.join();
  EXPECT_EQ(store_.list_credential_names(kService, kAccount).size(), 2u * kPerThread);
}

TEST_F(RecordsTest, TextThatIsNotUtf8IsRefusedNotRewritten) {
  auto r = store_.set_credential(kService, kAccount, {{"K", "a\xFF"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, CredentialError::Kind::Serialize);
  EXPECT_EQ(r.error().display(), "Serialize error: the secret named K is not UTF-8 text");
  EXPECT_TRUE(accounts().empty());
}

}  // namespace
}  // namespace kestrin::credentials
