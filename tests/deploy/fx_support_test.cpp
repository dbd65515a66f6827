// What every flow towards the self-hosted platform shares: the host from the settings row, the
// slug rules and the client made from the stored sign-in token.
#include <gtest/gtest.h>

#include "db/settings.hpp"
#include "deploy/flarn_enterprise.hpp"
#include "migrations/startup.hpp"
#include "support/assert_ok.hpp"
#include "support/db.hpp"
#include "support/temp_dir.hpp"

namespace kestrin::deploy {
namespace {

// Works on a real migrated database file, so the address is read through the same table and column
// as in the application.
class FxHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The migrations create the settings table, so they run before the connection that store()
    // uses is opened.
    ASSERT_OK(db::run_global_migrations(file_));
    conn_ = test::open_db(file_);
  }
  // Replaces the row instead of adding one, so each case of a loop is read alone. nullopt is
  // stored as NULL.
  void store(std::optional<std::string> url) {
    ASSERT_OK(conn_.execute("DELETE FROM settings"));
    db::SettingsRow row;
    row.id = "s1";
    row.fx_client_url = std::move(url);
    ASSERT_OK(db::execute_settings_insert(conn_, row));
  }

  // The order of these members matters: file_ is computed from dir_, and conn_, declared last, is
  // destroyed first and so closes before the folder goes.
  test::TempDir dir_{"fx-host"};
  const std::filesystem::path file_ = dir_ / "databases" / "vexora_studio.db";
  db::Connection conn_;
};

TEST_F(FxHostTest, TheStoredAddressLosesItsSchemesAndTrailingSlashesOnly) {
  struct Case {
    const char* stored;
    const char* host;
  };
  for (const Case& c : {Case{"fx.example.com", "fx.example.com"},
                        Case{"https://fx.example.com//", "fx.example.com"},
                        Case{"https://https://fx.example.com", "fx.example.com"},
                        Case{"http://https://fx.example.com", "https://fx.example.com"},
                        Case{"HTTPS://fx.example.com", "HTTPS://fx.example.com"},
                        Case{"https://fx.example.com:8443/base/", "fx.example.com:8443/base"},
                        Case{" fx.example.com ", " fx.example.com "}}) {
    store(c.stored);
    auto host = resolve_fx_host(conn_);
    ASSERT_OK(host) << c.stored;
    EXPECT_EQ(*host, c.host) << c.stored;
  }
}

TEST_F(FxHostTest, AMissingOrEmptyAddressIsRefusedWithItsText) {
  // Two texts for two states: this one when there is no row, a NULL or an empty string, the other
  // when something is stored but nothing remains once schemes and slashes are gone.
  const std::string not_configured =
      "Failed to build deployment package: Flarn Enterprise host (fx_client_url) is not configured";
  const std::string invalid =
      "Failed to build deployment package: Flarn Enterprise host (fx_client_url) is invalid";
  ASSERT_OK(conn_.execute("DELETE FROM settings"));
  EXPECT_EQ(resolve_fx_host(conn_).error().display(), not_configured) << "no settings row";
  struct Case {
    std::optional<std::string> stored;
    std::string text;
  };
  for (const Case& c :
       {Case{std::nullopt, not_configured}, Case{"", not_configured}, Case{"https://", invalid},
        Case{"///", invalid}, Case{"https://http:///", invalid}}) {
    store(c.stored);
    auto host = resolve_fx_host(conn_);
    ASSERT_FALSE(host) << c.stored.value_or("NULL");
    EXPECT_EQ(host.error().kind, DeployError::Kind::Package);
    EXPECT_EQ(host.error().display(), c.text) << c.stored.value_or("NULL");
  }
  // With the table gone the query itself fails, which must come back as a database error and not
  // as a missing address. This step stands last because store() needs the table.
  ASSERT_OK(conn_.execute("DROP TABLE settings"));
  auto broken = resolve_fx_host(conn_);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, DeployError::Kind::Database);
}

TEST(FxSlug, AppNamesBecomeSlugBases) {
  struct Case {
    std::string name;
    std::string slug;
  };
  // Letters are lower-cased, each run of other characters becomes one hyphen, and hyphens at the
  // ends are trimmed. "2024 Q1 - Revenue!" becomes 2024-q1-revenue and then gets "app-" in front
  // because it starts with a digit; an empty result becomes "app". The cut to 50 comes after the
  // trimming, so 49 letters and " cdef" keep their final hyphen. Some literals are split because a
  // following b or e would be read as part of the hex escape.
  const Case cases[] = {
      {"Sales Overview", "sales-overview"},
      {"My_Sales  Report", "my-sales-report"},
      {"2024 Q1 - Revenue!", "app-2024-q1-revenue"},
      {"", "app"},
      {"   ", "app"},
      {"!!!", "app"},
      {"___", "app"},
      {"Caf\xC3\xA9 \xC3\x9C"
       "ber",
       "caf-ber"},
      {"\xE2\x80\x83Tab\tand\xC2\xA0nbsp-", "tab-and-nbsp"},
      {"\xE2\x84\xAA"
       "elvin",
       "kelvin"},  // KELVIN SIGN lower-cases to an ASCII k
      {std::string(60, 'a'), std::string(50, 'a')},
      {std::string(49, 'b') + " cdef", std::string(49, 'b') + "-"},
      {"-a--b-", "a-b"},
  };
  for (const Case& c : cases) EXPECT_EQ(slugify_fx_app_name(c.name), c.slug) << c.name;
}

TEST(FxSlug, TheAppSlugAddsTheArtifactsSuffix) {
  struct Case {
    std::string name;
    std::string artifact_id;
    std::string slug;
  };
  const std::string long_name = std::string(40, 'x') + " yz";  // 41st character is a hyphen
  // The suffix is the id's first eight letters and digits in lower case. With eight of them the
  // base is cut to 41, since 41 + 1 + 8 = 50. Here the cut base is trimmed again: 40 x's and a
  // hyphen lose the hyphen, so two never meet. An id without letters or digits adds no suffix and
  // no hyphen, and the base may then fill all 50.
  const Case cases[] = {
      {"Sales Overview", "3F2A9C1E-0000-4000-8000-000000000000", "sales-overview-3f2a9c1e"},
      {"Sales Overview", "--__..", "sales-overview"},
      {"Sales Overview", "ab-c", "sales-overview-abc"},
      {long_name, "12345678-9", std::string(40, 'x') + "-12345678"},
      {std::string(60, 'q'), "aaaaaaaaaa", std::string(41, 'q') + "-aaaaaaaa"},
      {std::string(60, 'q'), "", std::string(50, 'q')},
  };
  for (const Case& c : cases) {
    const std::string slug = make_fx_app_slug(c.name, c.artifact_id);
    EXPECT_EQ(slug, c.slug) << c.name << " / " << c.artifact_id;
    EXPECT_LE(slug.size(), 50u);
  }
}

TEST(FxClientFromKeyring, TheStoredTokenMakesTheClientAndItsAbsenceHasItsText) {
  test::TempDir dir("fx-keyring");
  FxServices services;
  services.tokens = std::make_shared<auth::TokenStore>(dir / "keyring.json");
  // The error here is plain text without the "Failed to build deployment package" prefix, which
  // the publication puts in front of it.
  auto none = fx_client_from_keyring(services, "https://fx.example.com/");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(),
            "Failed to read access token from keyring: Keyring error: No access token found");

  ASSERT_OK(services.tokens->store_access_token("tok-1"));
  auto client = fx_client_from_keyring(services, "https://fx.example.com/");
  ASSERT_OK(client);
  // The scheme and the final slash are dropped from the address, and the API host is made by
  // putting "api-" before what is left.
  EXPECT_EQ(client->host, "fx.example.com");
  EXPECT_EQ(client->graphql_url, "https://api-fx.example.com/graphql");
  EXPECT_EQ(client->token.expose(), "tok-1");

  // A line break inside a token would start a new header line in the request. Such a token yields
  // no client, and the error mustn't repeat the token's text.
  ASSERT_OK(services.tokens->store_access_token("tok\r\nX-Injected: 1"));
  auto refused = fx_client_from_keyring(services, "fx.example.com");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().find("X-Injected"), std::string::npos);
}

}  // namespace
}  // namespace kestrin::deploy
