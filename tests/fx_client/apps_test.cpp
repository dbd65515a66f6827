// The app operations against the platform's stand-in: lookup, creation and the update of title
// and environment variables, with the exact variables each sends.
#include "fx_client/apps.hpp"

#include <gtest/gtest.h>

#include "common/logging.hpp"
#include "fakes/fx_platform.hpp"
#include "fx_client/test_client.hpp"
#include "json/json.hpp"
#include "support/assert_ok.hpp"
#include "support/temp_dir.hpp"

namespace kestrin::fx_client {
namespace {

using fakes::FakeFxPlatform;
using Doc = FakeFxPlatform::Doc;

// Gives each test its own platform, with repositories under a temporary directory, and a client
// that talks to it. Members are built in declaration order: the directory before the platform that
// uses it, and the platform before the client that needs its address. Keep that order when adding
// members.
class FxAppsTest : public ::testing::Test {
 protected:
  kestrin::test::TempDir dir_{"fx-apps"};
  FakeFxPlatform platform_{dir_ / "repos", "tok-123", "ada"};
  FxClient client_ = test::client_for(platform_.base_url());

  // Parses with ordered_json and dumps in the same order, so a comparison with a literal checks
  // the order of the keys as well as their values. An index with no exchange, or a body without
  // "variables", throws and fails the test.
  std::string variables(size_t i) const {
    return json::dump_ordered(
        nlohmann::ordered_json::parse(platform_.exchanges().at(i).body).at("variables"));
  }
};

TEST_F(FxAppsTest, LookupGivesTheIdOrNone) {
  platform_.add_app("sales", "A-7");
  auto found = fx_find_app(client_, "sales");
  ASSERT_OK(found);
  EXPECT_EQ(*found, "A-7");
  auto missing = fx_find_app(client_, "nope");
  ASSERT_OK(missing);
  // A slug with no app is a successful lookup holding nullopt, not an error.
  EXPECT_EQ(*missing, std::nullopt);
  const auto ex = platform_.exchanges();
  ASSERT_EQ(ex.size(), 2u);
  EXPECT_EQ(ex[0].query, kAppLookupDocument);
  EXPECT_EQ(variables(0), R"({"slug":"sales"})");
}

TEST_F(FxAppsTest, CreationSendsSlugThenTitleAndLogsTheSlug) {
  log::CaptureSink logs;
  auto id = fx_create_app(client_, "sales-3f2a9c1e", "Sales \"Q1\"");
  ASSERT_OK(id);
  // The id handed back has to be the one the platform stored under this slug.
  EXPECT_EQ(platform_.app("sales-3f2a9c1e")->app_id, *id);
  EXPECT_EQ(platform_.exchanges().at(0).query, kCreateAppDocument);
  EXPECT_EQ(variables(0), R"({"app":{"slug":"sales-3f2a9c1e","title":"Sales \"Q1\""}})");
  EXPECT_TRUE(logs.contains("[fx_client] created app slug=sales-3f2a9c1e", "kestrin::fx_client"));

  // The platform refusing a taken slug comes back as its GraphQL error, and nothing is logged.
  logs.clear();
  auto again = fx_create_app(client_, "sales-3f2a9c1e", "x");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, FxClientError::Kind::GraphQl);
  // The capture was cleared above, so the line of the first creation cannot match here.
  EXPECT_FALSE(logs.contains("created app"));
}

TEST_F(FxAppsTest, TheUpdateCarriesOnlyWhatWasGiven) {
  platform_.add_app("s", "A1");
  struct Case {
    std::optional<std::string> title;
    std::optional<std::vector<FxEnvVar>> vars;
    const char* sent;
  };
  // An absent optional leaves its key out, while an empty vector is sent as [], so "not given" and
  // "set to nothing" stay distinct. With neither given, the update still goes out with an empty
  // "app".
  const Case cases[] = {
      {"T", std::nullopt, R"({"input":{"id":"A1","app":{"title":"T"}}})"},
      {std::nullopt, std::vector<FxEnvVar>{{"PROJECT_X", "{\"k\":\"v\"}"}, {"B", "line\nbreak"}},
       R"({"input":{"id":"A1","app":{"environment_variables":[{"key":"PROJECT_X","value":"{\"k\":\"v\"}"},{"key":"B","value":"line\nbreak"}]}}})"},
      {std::nullopt, std::nullopt, R"({"input":{"id":"A1","app":{}}})"},
      {"T", std::vector<FxEnvVar>{},
       R"({"input":{"id":"A1","app":{"title":"T","environment_variables":[]}}})"},
  };
  // Each update makes two exchanges, the lookup and then the update, so the third case reads
  // indexes 4 and 5.
  size_t at = 0;
  for (const Case& c : cases) {
    ASSERT_OK(fx_update_app_env(client_, "s", c.title, c.vars)) << c.sent;
    const auto ex = platform_.exchanges();
    // An exact count catches an extra request and guards the two indexes read below.
    ASSERT_EQ(ex.size(), at + 2);
    EXPECT_EQ(ex[at].doc, Doc::Lookup);
    EXPECT_EQ(ex[at + 1].query, kUpdateAppDocument);
    EXPECT_EQ(variables(at + 1), c.sent);
    at += 2;
  }
  EXPECT_EQ(platform_.app("s")->title, "T");
}

TEST_F(FxAppsTest, AnUnknownSlugSendsNoUpdate) {
  auto r = fx_update_app_env(client_, "ghost", "T", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "App not found: ghost");
  // The lookup is the only document sent: the failure comes before any update.
  EXPECT_EQ(platform_.documents(), std::vector<Doc>{Doc::Lookup});
}

TEST_F(FxAppsTest, TheLogNamesTheLookedUpIdAndFailuresPassThrough) {
  platform_.add_app("s", "A1");
  // The scripted answer names another app_id than the one looked up, so finding A1 in the log
  // shows that the id is taken from the lookup.
  platform_.script(Doc::Update, fakes::FakeReply::with_body(
                                    200, R"({"data":{"updateOneApp":{"app_id":"OTHER"}}})"));
  log::CaptureSink logs;
  ASSERT_OK(fx_update_app_env(client_, "s", "T", std::nullopt));
  EXPECT_TRUE(logs.contains("[fx_client] updated app slug=s app_id=A1", "kestrin::fx_client"));

  // The errors in the body are reported even with status 500, and their messages are joined with
  // "; ".
  platform_.script(Doc::Update, fakes::FakeReply::with_body(
                                    500, R"({"errors":[{"message":"quota"},{"message":"x"}]})"));
  auto failed = fx_update_app_env(client_, "s", "T", std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "GraphQL error: quota; x");
}

}  // namespace
}  // namespace kestrin::fx_client
