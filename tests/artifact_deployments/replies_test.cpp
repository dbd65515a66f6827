// The reply builders and the choice of the output, called directly: what each deployment error
// answers (and which ones are logged), the success reply's shape, the app name of a path, and
// which stored output a deployment publishes.
#include "handlers/artifact_deployments/replies.hpp"

#include "common/logging.hpp"
#include "fixture.hpp"
#include "handlers/artifact_deployments/deploy_routes.hpp"
#include "handlers/artifact_deployments/output.hpp"
#include "handlers/artifact_deployments/records.hpp"

namespace kestrin::test {
namespace {

namespace ad = handlers::artifact_deployments;
using deploy::CloudClientError;
using deploy::DeployError;
using fx_client::FxClientError;

// Every case builds an error, turns it into a reply and checks status, exact body and log
// together. In this table the logged errors are exactly those that answer 500; failures of the
// remote side answered with 502 stay out of the log.
TEST(DeploymentReplies, EachDeployErrorAnswersItsStatusAndOnlyTheInternalOnesAreLogged) {
  struct Case {
    DeployError error;
    int status;
    std::string text;
    bool logged;
  };
  // A client error passes its own status on when it can serve as an HTTP status, so 409 stays 409.
  // The values 99 and 1000 lie outside that range and become 502, while the text still shows the
  // original number.
  const Case cases[] = {
      {DeployError::fx(FxClientError::app_not_found("my-app")), 404,
       "Flarn Enterprise app 'my-app' not found", false},
      {DeployError::cloud(CloudClientError::unauthorized()), 401, "Authentication failed", false},
      {DeployError::cloud(CloudClientError::forbidden()), 403, "Access forbidden", false},
      {DeployError::cloud(CloudClientError::not_found("app")), 404, "app not found", false},
      {DeployError::cloud(CloudClientError::client(409, "conflict")), 409,
       "Client error (409): conflict", false},
      {DeployError::cloud(CloudClientError::client(99, "low")), 502, "Client error (99): low",
       false},
      {DeployError::cloud(CloudClientError::client(1000, "high")), 502, "Client error (1000): high",
       false},
      {DeployError::cloud(CloudClientError::external("down")), 502, "External service error: down",
       false},
      {DeployError::fx(FxClientError::graphql("bad")), 500,
       "Flarn Enterprise error: GraphQL error: bad", true},
      {DeployError::missing_app_id(), 500,
       "Vexora Cloud did not return an app id for the deployment", true},
      {DeployError::package("no room"), 500, "Failed to build deployment package: no room", true},
      {DeployError::database("locked"), 500, "Database error: locked", true},
  };
  for (const auto& c : cases) {
    // A new sink for each case keeps the record count below from including earlier replies.
    log::CaptureSink logs;
    auto reply = ad::deployment_error_response(c.error);
    EXPECT_EQ(reply.status, c.status) << c.text;
    EXPECT_EQ(reply.body, nlohmann::json({{"error", c.text}}).dump());
    // The log line repeats the text the caller gets, behind a fixed prefix and under the module's
    // own log target.
    EXPECT_EQ(logs.contains("[Artifact Deploy] " + c.text, ad::kLogTarget), c.logged) << c.text;
    // The count also catches what the text search would miss: a second record, or one with other
    // words or another target.
    EXPECT_EQ(logs.records().size(), c.logged ? 1u : 0u) << c.text;
  }
}

TEST(DeploymentReplies, TheSuccessReplyWritesEveryKeyInOrder) {
  // The outcome's fields are app id, platform, URL, host and slug, while the reply puts the URL
  // before the platform. Comparing the raw text rather than parsed JSON is what pins that order.
  deploy::PublishOutcome bare{"app-1", "vexora_cloud", std::nullopt, std::nullopt, std::nullopt};
  auto reply = ad::write_deploy_response(201, ad::DeployResponse::success("done", bare));
  EXPECT_EQ(reply.status, 201);
  // Absent values are written as null and their keys are kept, so a client finds the same seven
  // keys for either platform.
  EXPECT_EQ(reply.body, R"({"status":"success","message":"done","app_id":"app-1","app_url":null,)"
                        R"("platform":"vexora_cloud","host":null,"slug":null})");
  deploy::PublishOutcome fx{"s", "flarn_enterprise", "https://h/s", "h", "s"};
  reply = ad::write_deploy_response(200, ad::DeployResponse::success("m", fx));
  EXPECT_EQ(reply.body, R"({"status":"success","message":"m","app_id":"s","app_url":"https://h/s",)"
                        R"("platform":"flarn_enterprise","host":"h","slug":"s"})");
}

// The function returns a ready refusal, or nothing when the deployment may go on. Its result
// therefore tests false for the two allowed cases.
TEST(DeploymentReplies, OnlyAGeneratedAppMayGoWithoutASnapshot) {
  EXPECT_FALSE(ad::require_output_snapshot("result_flarn_app", std::nullopt, "a1"));
  EXPECT_FALSE(ad::require_output_snapshot("result_writeup", std::string("{}"), "a1"));
  // The same missing snapshot that was fine for result_flarn_app is a 404 for this content type.
  auto refused = ad::require_output_snapshot("result_execute_python", std::nullopt, "a1");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 404);
  EXPECT_EQ(refused->body, R"({"error":"Artifact a1 has no output snapshot to deploy"})");
}

TEST(DeploymentReplies, TheAppNameComesFromThePathsStem) {
  // The name is the path's stem, split at underscores, hyphens and spaces, with each word's first
  // letter raised. Empty words vanish, so my__app gives "My App" and ___ gives nothing. Only the
  // last extension is cut, a leading dot does not start one, and later letters are left alone.
  // Raising ß yields two letters, so the result can be longer than the input.
  const std::pair<const char*, const char*> cases[] = {
      {"sales_overview-report.py", "Sales Overview Report"},
      {"dir/sub/my__app.py", "My App"},
      {"___.py", ""},
      {"", ""},
      {"..", ""},
      {".hidden", ".hidden"},
      {"archive.tar.gz", "Archive.tar"},
      {"straße_karte.py", "Straße Karte"},
      {"ßig.py", "SSig"},
      {"already Upper-case.py", "Already Upper Case"},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(ad::derive_app_name(path), name) << path;
}

class OutputChoiceTest : public DeploymentsTest {
 protected:
  // Yields either the chosen output or the finished HTTP refusal. An empty version asks for the
  // newest version that has a successful output.
  std::expected<ad::DeployableOutput, http_server::Response> choose(
      const std::string& artifact, std::optional<int32_t> version) {
    auto conn = state().global_pool.get();
    EXPECT_TRUE(conn.has_value());
    return ad::select_deployable_output(conn->get(), artifact, version);
  }
};

TEST_F(OutputChoiceTest, TheNewestSuccessfulOutputOfTheHighestRunVersionIsChosen) {
  add_project("p1");
  add_artifact("a1", "p1", "app.py", "2026-02-01 00:00:00");  // archived still counts
  // Outputs hang on the content ids c1 to c3, not on version numbers, which is what lets a later
  // version share the output of an earlier one.
  add_version("a1", 1, "c1");
  add_version("a1", 2, "c2");
  add_version("a1", 3, "c3");
  add_output("o1", "c1", "success", "result_flarn_app", std::nullopt, "2026-01-01 00:00:00");
  // Two successes of the same version, one second apart: the later, {"b":2}, must win.
  add_output("o2a", "c2", "success", "result_writeup", "{\"a\":1}", "2026-01-02 00:00:00");
  add_output("o2b", "c2", "success", "result_writeup", "{\"b\":2}", "2026-01-02 00:00:01");
  // The latest output of all, but a failed one, so version 3 is passed over and version 2 is the
  // newest choice.
  add_output("o3", "c3", "error", "result_writeup", "{}", "2026-01-03 00:00:00");

  auto newest = choose("a1", std::nullopt);
  ASSERT_TRUE(newest.has_value());
  EXPECT_EQ(newest->version_number, 2);
  EXPECT_EQ(newest->output_snapshot, std::optional<std::string>("{\"b\":2}"));
  EXPECT_EQ(newest->artifact_version_id, "c2");
  EXPECT_EQ(newest->project_id, "p1");
  EXPECT_EQ(newest->path, "app.py");

  // A version asked for by number has no fallback: version 3 is refused although version 2 has an
  // output.
  auto at3 = choose("a1", 3);
  ASSERT_FALSE(at3.has_value());
  EXPECT_EQ(at3.error().status, 404);
  EXPECT_EQ(at3.error().body, R"({"error":"Artifact a1 has no successful output at version 3"})");

  auto at1 = choose("a1", 1);
  ASSERT_TRUE(at1.has_value());
  EXPECT_EQ(at1->content_type, "result_flarn_app");
  // The choice accepts a missing snapshot; whether that is allowed is decided separately by
  // require_output_snapshot.
  EXPECT_EQ(at1->output_snapshot, std::nullopt);

  // A revert to version 1 is the newest version, carrying version 1's output.
  add_version("a1", 4, "c1");
  // The version number decides before the output's time: c1's output is older than both outputs of
  // c2, yet version 4 wins.
  auto reverted = choose("a1", std::nullopt);
  ASSERT_TRUE(reverted.has_value());
  EXPECT_EQ(reverted->version_number, 4);
  EXPECT_EQ(reverted->artifact_version_id, "c1");
  // Versions 1 and 4 share c1, and the answer must carry the number that was asked for, not the
  // highest one with that content.
  auto original = choose("a1", 1);
  ASSERT_TRUE(original.has_value());
  EXPECT_EQ(original->version_number, 1);
  EXPECT_EQ(original->artifact_version_id, "c1");
}

}  // namespace
}  // namespace kestrin::test
