/*
 * Follows a project's stored credentials to the hosted service: the referenced names are cut out
 * of the stored JSON, the service's secrets are listed, the project's secret is created or
 * updated, and it is then assigned to the app. The fixture's tests run that sync against a fake
 * service and judge it by the recorded requests, the fake's state and the captured log lines,
 * because the sync helper hands back no result. The tests outside the fixture call the blob filter
 * and the keyring client builder directly.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "common/logging.hpp"
#include "common/text.hpp"
#include "credentials/scope.hpp"
#include "deploy/cloud_publish.hpp"
#include "fakes/hosted_deploy_service.hpp"
#include "support/assert_ok.hpp"
#include "support/temp_dir.hpp"

namespace kestrin::deploy {
namespace {

using fakes::FakeHostedDeployService;
using fakes::FakeReply;
using Route = FakeHostedDeployService::Route;

TEST(CredentialBlob, KeepsTheReferencedNamesInByteOrderWithTheirTypes) {
  const std::string key = "PROJECT_P1";
  struct Case {
    std::string stored;
    std::set<std::string> referenced;
    std::optional<std::string> blob;
  };
  // Byte order puts capitals before lower case, so B, CFG, PORT, b, and nested objects are sorted
  // as well. A repeated name keeps its later value, and a referenced name that is not stored is
  // dropped. When nothing matches, or the stored text is not a JSON object, the result is nullopt
  // rather than an empty object.
  const std::vector<Case> cases = {
      {R"({"SPARE":"s","DB_URL":"postgres://x","API_KEY":"k1"})",
       {"DB_URL", "API_KEY", "MISSING"},
       R"({"API_KEY":"k1","DB_URL":"postgres://x"})"},
      {R"({"PORT":5432,"CFG":{"b":[1,2],"a":null},"b":"x","B":"y"})",
       {"PORT", "CFG", "b", "B"},
       R"({"B":"y","CFG":{"a":null,"b":[1,2]},"PORT":5432,"b":"x"})"},
      {R"({"A":"first","A":"later"})", {"A"}, R"({"A":"later"})"},
      {R"({"A":"x"})", {"a"}, std::nullopt},
      {R"({"A":"x"})", {}, std::nullopt},
      {"{}", {"A"}, std::nullopt},
      {R"(["A"])", {"A"}, std::nullopt},
      {"not json", {"A"}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(collect_referenced_credentials({{key, c.stored}}, key, c.referenced), c.blob)
        << c.stored;
  }
  EXPECT_EQ(collect_referenced_credentials({}, key, {"A"}), std::nullopt);
  EXPECT_EQ(collect_referenced_credentials({{"PROJECT_OTHER", R"({"A":"x"})"}}, key, {"A"}),
            std::nullopt);
}

class CloudSyncTest : public ::testing::Test {
 protected:
  // The switch belongs to the log namespace, not to the fixture, so TearDown has to turn it back
  // on for the tests that follow.
  void SetUp() override { log::set_stderr_enabled(false); }
  void TearDown() override { log::set_stderr_enabled(true); }

  void store(std::string_view project_id, const std::map<std::string, std::string>& creds) {
    ASSERT_OK(credentials_.set_credential(
        credentials::kProjectService, credentials::project_credential_scope(project_id), creds));
  }
  void sync(std::string_view project_id, std::string_view app_id,
            const std::set<std::string>& referenced) {
    // Each call builds a new client, so what carries over between two syncs in one test sits in
    // the fake service and the credential store.
    VexoraCloudClient client(service_.base_url(), Secret("hosted-token"));
    sync_cloud_credentials(client, credentials_, project_id, app_id, referenced);
  }
  // Lists every request since the fixture was built, in order. It is not reset between syncs, so a
  // test that syncs twice sees both runs.
  std::vector<std::string> sent() const {
    std::vector<std::string> out;
    for (const auto& r : service_.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }

  // Must stay ahead of credentials_, whose initializer builds a path from it. Members are
  // destroyed in reverse order, so the folder also outlives the store.
  test::TempDir dir_{"cloud-sync"};
  credentials::CredentialStore credentials_{credentials::EntryStore(dir_ / "keyring.json")};
  log::CaptureSink logs_;
  FakeHostedDeployService service_;
};

TEST_F(CloudSyncTest, CreatesTheProjectSecretAndAssignsIt) {
  service_.add_app({.id = "app-7"});
  // SPARE is stored but not referenced, so it must be missing from the decoded value below. The id
  // ab12-cd shows how the secret's key is formed: upper case, with the hyphen turned into an
  // underscore.
  store("ab12-cd", {{"API_KEY", "k1"}, {"SPARE", "s"}});
  sync("ab12-cd", "app-7", {"API_KEY"});

  EXPECT_EQ(sent(), (std::vector<std::string>{"GET /api/secrets", "POST /api/secrets",
                                              "POST /api/app/app-7/secrets"}));
  auto secrets = service_.secrets();
  // Stops the test here if the list is empty, since the lines below index its first element.
  ASSERT_EQ(secrets.size(), 1u);
  EXPECT_EQ(secrets[0].key, "PROJECT_AB12_CD");
  EXPECT_EQ(secrets[0].description, "Project credentials for ab12-cd");
  EXPECT_EQ(secrets[0].value_type, "json-object");
  auto decoded = base64_decode_strict(secrets[0].value_data);
  ASSERT_OK(decoded);
  EXPECT_EQ(*decoded, R"({"API_KEY":"k1"})");
  // The create body's members in their order, compact.
  EXPECT_EQ(service_.requests()[1].body,
            fmt::format(R"({{"key":"PROJECT_AB12_CD","description":"Project credentials for )"
                        R"(ab12-cd","value_type":"json-object","value_data":"{}"}})",
                        secrets[0].value_data));
  EXPECT_EQ(service_.assignments(),
            (std::vector<std::pair<std::string, std::string>>{{"app-7", secrets[0].id}}));
  EXPECT_TRUE(logs_.contains("[Artifact Deploy] Created Cloud secret PROJECT_AB12_CD",
                             kArtifactDeployTarget));
  EXPECT_TRUE(logs_.contains("[Artifact Deploy] Assigned secret PROJECT_AB12_CD to app app-7",
                             kArtifactDeployTarget));
  // No line holds the value, plain or encoded.
  for (const auto& r : logs_.records()) {
    EXPECT_EQ(r.message.find("k1"), std::string::npos) << r.message;
    EXPECT_EQ(r.message.find(secrets[0].value_data), std::string::npos) << r.message;
  }
}

TEST_F(CloudSyncTest, UpdatesTheFirstSecretWithTheKeyAndAssignsItOnce) {
  service_.add_app({.id = "app-1"});
  const std::string first = service_.add_secret("PROJECT_P1", "old");
  // A second secret under the same key makes the match ambiguous. The first one listed must win,
  // and this one must keep an update count of 0.
  const std::string second = service_.add_secret("PROJECT_P1", "old");
  store("p1", {{"A", "x"}});
  sync("p1", "app-1", {"A"});
  // The update addresses the secret by id in its path, and its body, checked below, leaves out the
  // key that a create sends.
  EXPECT_EQ(sent(), (std::vector<std::string>{"GET /api/secrets", "PUT /api/secret/" + first,
                                              "POST /api/app/app-1/secrets"}));
  auto secrets = service_.secrets();
  EXPECT_EQ(service_.requests()[1].body,
            fmt::format(R"({{"description":"Project credentials for p1","value_type":)"
                        R"("json-object","value_data":"{}"}})",
                        secrets[0].value_data));
  EXPECT_EQ(secrets[0].updates, 1);
  EXPECT_EQ(*base64_decode_strict(secrets[0].value_data), R"({"A":"x"})");
  EXPECT_EQ(secrets[1].updates, 0);

  // Another deployment updates again, same value or not, and the repeated assignment is taken
  // as done.
  sync("p1", "app-1", {"A"});
  EXPECT_EQ(service_.secrets()[0].updates, 2);
  EXPECT_EQ(service_.assignments(),
            (std::vector<std::pair<std::string, std::string>>{{"app-1", first}}));
  // Both syncs log the assignment as done, although the fake holds a single one.
  EXPECT_EQ(logs_.count("[Artifact Deploy] Assigned secret PROJECT_P1 to app app-1"), 2u);
  EXPECT_FALSE(logs_.contains("Failed to assign"));
}

TEST_F(CloudSyncTest, AFailedListLeadsToACreate) {
  service_.add_app({.id = "app-1"});
  service_.add_secret("PROJECT_P1");
  // The secret already exists, but the failed list hides it, so the sync goes on as if there were
  // none and sends a create. The expected log line keeps the kind of error but not the reply's
  // text.
  service_.reply_once(Route::ListSecrets, FakeReply::with_body(500, "down"));
  store("p1", {{"A", "x"}});
  sync("p1", "app-1", {"A"});
  EXPECT_EQ(sent(), (std::vector<std::string>{"GET /api/secrets", "POST /api/secrets",
                                              "POST /api/app/app-1/secrets"}));
  EXPECT_TRUE(logs_.contains(
      "[Artifact Deploy] Failed to list Cloud secrets: External service error: [REDACTED]"));
}

TEST_F(CloudSyncTest, AFailedWriteEndsTheSyncBeforeTheAssignment) {
  store("p1", {{"A", "x"}});
  service_.reply_once(Route::CreateSecret, FakeReply::with_body(403, ""));
  sync("p1", "app-1", {"A"});
  EXPECT_EQ(sent(), (std::vector<std::string>{"GET /api/secrets", "POST /api/secrets"}));
  EXPECT_TRUE(
      logs_.contains("[Artifact Deploy] Failed to create secret PROJECT_P1: Access "
                     "forbidden"));

  // Added only now, so the first sync finds no secret and tries a create, while the second finds
  // this one and tries an update.
  const std::string id = service_.add_secret("PROJECT_P1");
  service_.reply_once(Route::UpdateSecret, FakeReply::with_body(401, ""));
  sync("p1", "app-1", {"A"});
  // Earlier requests are still in the list, so only the last is compared. A PUT in that place also
  // shows that no assignment followed it.
  EXPECT_EQ(sent().back(), "PUT /api/secret/" + id);
  EXPECT_TRUE(
      logs_.contains("[Artifact Deploy] Failed to update secret PROJECT_P1: "
                     "Authentication failed"));
}

TEST_F(CloudSyncTest, AnAssignmentToAMissingAppIsLoggedWithItsLabel) {
  store("p1", {{"A", "x"}});
  // No app was added to the fake, so the create succeeds and only the assignment fails.
  sync("p1", "no-such-app", {"A"});
  EXPECT_TRUE(
      logs_.contains("[Artifact Deploy] Failed to assign secret PROJECT_P1 to app "
                     "no-such-app: app secret not found",
                     kArtifactDeployTarget));
}

TEST_F(CloudSyncTest, NothingToSyncSendsNoRequest) {
  sync("empty", "app-1", {"A"});
  EXPECT_TRUE(logs_.contains("[Artifact Deploy] No credentials to sync for project empty"));
  store("p2", {{"OTHER", "x"}});
  sync("p2", "app-1", {"A"});
  sync("p2", "app-1", {});
  // Counts two different cases: a referenced name that is not stored, and an empty set of
  // references. A project with nothing stored gets the other message, above.
  EXPECT_EQ(logs_.count("[Artifact Deploy] No referenced credentials in blob for project p2 "
                        "\u2014 skipping"),
            2u);
  EXPECT_EQ(service_.requests().size(), 0u);
}

TEST(CloudClientFromKeyring, BuildsTheClientOrTheRefusal) {
  log::CaptureSink logs;
  using auth::AuthError;
  using auth::TokenResponse;
  // The token reader is passed in, so no real keyring is needed. The trailing slash of the address
  // is dropped from the client's base URL.
  auto got = cloud_client_from_keyring("http://127.0.0.1:9/", [] {
    return auth::TokenResult(TokenResponse{"success", {}, Secret("t1")});
  });
  ASSERT_OK(got);
  EXPECT_EQ(got->base_url(), "http://127.0.0.1:9");
  EXPECT_EQ(got->token().expose(), "t1");

  struct Case {
    AccessTokenRead read;
    CloudClientRefusal want;
    std::string logged;  // empty: no line
  };
  // A reader that throws gives a 500, while a returned error and a response without a token both
  // give the same 401. Only the log tells those two apart, as the missing token writes no line.
  const std::vector<Case> cases = {
      {[]() -> auth::TokenResult { throw std::runtime_error("store gone"); },
       {500, "Failed to read Vexora Cloud access token"},
       "[Artifact Deploy] Access token task panicked: store gone"},
      {[] { return auth::TokenResult(std::unexpected(AuthError::keyring("locked"))); },
       {401, "No Vexora Cloud access token available"},
       "[Artifact Deploy] Failed to read Vexora Cloud access token: Keyring error: locked"},
      {[] { return auth::TokenResult(TokenResponse{}); },
       {401, "No Vexora Cloud access token available"},
       ""},
  };
  for (const auto& c : cases) {
    // Without this, a line from an earlier case could satisfy a later check or break the last
    // case, which expects no records.
    logs.clear();
    auto r = cloud_client_from_keyring("http://127.0.0.1:9", c.read);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.want);
    if (c.logged.empty()) {
      EXPECT_TRUE(logs.records().empty());
    } else {
      EXPECT_TRUE(logs.contains(c.logged, kArtifactDeploymentsTarget)) << c.logged;
    }
  }
}

}  // namespace
}  // namespace kestrin::deploy
