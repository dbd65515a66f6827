// Deployments to the hosted service end to end: the real server, the real package builder and
// ZIP, and the hosted service's fake. A code result is published (the multipart form and its
// metadata), recorded, published again, addressed (the address cached) and asked for its status;
// the service's refusals leave no record behind.
#include <future>

#include "common/logging.hpp"
#include "common/text.hpp"
#include "credentials/scope.hpp"
#include "fakes/hosted_deploy_service.hpp"
#include "fixture.hpp"
#include "handlers/runtime.hpp"
#include "metadata/store.hpp"
#include "support/eventually.hpp"
#include "support/python_env.hpp"

namespace kestrin::test {
namespace {

using Hosted = fakes::FakeHostedDeployService;

class HostedDeployTest : public DeploymentsTest {
 protected:
  void configure(api::KestrinConfig& config) override {
    config.hosted_service_base_url = hosted_.base_url();
    config.resources_path = test_resources();
  }
  void SetUp() override {
    DeploymentsTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(handlers::runtime()->tokens->store_access_token("hosted-token").has_value());
    add_project("p1");
    add_artifact("a1", "p1", "sales_overview-report.py");
    add_version("a1", 1, "c1");
    add_version("a1", 2, "c2");
    add_output("o2", "c2", "success", "result_execute_python", R"({"type":"text","value":"hi"})",
               "2026-01-02 00:00:00");
    // The project's environment: only its lock is read for a code result.
    const auto env = dir_.path() / "envs" / "p1";
    write_text(env / "pyproject.toml", "[project]\nname = \"env\"\nversion = \"0.1.0\"\n");
    write_text(env / "uv.lock",
               "version = 1\n[[package]]\nname = \"pandas\"\nversion = \"2.2.3\"\n");
    metadata::EnvDetails details;
    details.path = env.string();
    details.env_type = metadata::EnvType::ResearchProject;
    details.services = std::vector<metadata::Service>{metadata::Service{}};
    metadata::add_environment_to_metadata("p1", details);
  }

  size_t requests_to(std::string_view method, std::string_view target) {
    size_t n = 0;
    for (const auto& r : hosted_.requests()) n += r.method == method && r.target == target;
    return n;
  }

  Hosted hosted_;
};

TEST_F(HostedDeployTest, ACodeResultIsPublishedRecordedRepublishedAndAddressed) {
  auto reply = call("POST", kDeployA1, "{}");
  ASSERT_EQ(reply.status, 201) << reply.body;
  ASSERT_EQ(hosted_.apps().size(), 1u);
  const Hosted::App app = hosted_.apps()[0];
  EXPECT_EQ(reply.body,
            nlohmann::ordered_json(
                {{"status", "success"},
                 {"message",
                  "Deployment of Sales Overview Report to Vexora "
                  "Cloud initiated"},
                 {"app_id", app.id},
                 {"app_url", app.app_url ? nlohmann::ordered_json(*app.app_url) : nullptr},
                 {"platform", "vexora_cloud"},
                 {"host", nullptr},
                 {"slug", nullptr}})
                .dump());
  EXPECT_EQ(app.metadata,
            nlohmann::json::parse(R"({"name":"Sales Overview Report","pythonVersion":"3.11",)"
                                  R"("description":"App deployed from Vexora Studio",)"
                                  R"("isViewPrivate":"public","teamId":null})"));
  ASSERT_EQ(app.last_upload.size(), 2u);
  EXPECT_EQ(app.last_upload[0].name, "file");
  EXPECT_EQ(app.last_upload[0].filename, std::optional<std::string>("project.zip"));
  EXPECT_TRUE(app.last_upload[0].bytes.starts_with("PK\x03\x04"));
  EXPECT_EQ(app.last_upload[1].name, "json");
  EXPECT_TRUE(record("a1").starts_with(app.id + "|vexora_cloud|<NULL>|<NULL>|2|"));

  reply = call("POST", kDeployA1, "{}");
  EXPECT_EQ(reply.status, 409);
  EXPECT_EQ(reply.body, nlohmann::json({{"error", "Artifact a1 is already deployed as app '" +
                                                      app.id + "'. Use PUT to re-deploy."}})
                            .dump());

  // Published again to the same app, from version 2 given by number.
  reply = call("PUT", kDeployA1, R"({"version_number": 2, "is_view_private": true})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(nlohmann::json::parse(reply.body)["message"],
            "App " + app.id + " updated successfully");
  auto after = hosted_.app(app.id);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->publishes, 1);
  ASSERT_EQ(after->last_upload.size(), 1u);
  EXPECT_EQ(after->last_upload[0].filename, std::optional<std::string>("updated.zip"));
  EXPECT_TRUE(record("a1").starts_with(app.id + "|vexora_cloud|<NULL>|<NULL>|2|"));

  // The address is asked once and then served from the cache.
  const std::string url_target = "/api/research-projects/artifacts/a1/deployment/url";
  auto first = call("GET", url_target);
  auto second = call("GET", url_target);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, second.body);
  auto url = nlohmann::json::parse(first.body);
  EXPECT_EQ(url["reconciled"], false);
  ASSERT_TRUE(app.app_url);
  EXPECT_EQ(url["app_url"], "https://" + *app.app_url + ".vexora.app");
  EXPECT_EQ(requests_to("GET", "/api/app/" + app.id), 1u);

  auto status = call("GET", "/api/research-projects/artifacts/a1/deployment/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.body, R"({"status":"running","reconciled":false})");
}

TEST_F(HostedDeployTest, TheServicesRefusalsAnswerWithTheirTextsAndLeaveNoRecord) {
  struct Case {
    int status;
    int answer;
    std::string error;
  };
  const Case cases[] = {
      {401, 401, "Authentication failed"},
      {403, 403, "Access forbidden"},
      {409, 409, "Client error (409): busy"},
      {500, 502, "External service error: busy"},
  };
  for (const auto& c : cases) {
    fakes::FakeReply refusal;
    refusal.status = c.status;
    refusal.pieces = {"busy"};
    hosted_.reply_once(Hosted::Route::CreateApp, refusal);
    auto reply = call("POST", kDeployA1, "{}");
    EXPECT_EQ(reply.status, c.answer);
    EXPECT_EQ(reply.body, nlohmann::json({{"error", c.error}}).dump());
    EXPECT_EQ(record("a1"), "") << c.status;
  }
  // No token stored: no request at all.
  ASSERT_TRUE(handlers::runtime()->tokens->delete_access_token().has_value());
  const size_t before = hosted_.requests().size();
  auto reply = call("POST", kDeployA1, "{}");
  EXPECT_EQ(reply.status, 401);
  EXPECT_EQ(reply.body, R"({"error":"No Vexora Cloud access token available"})");
  EXPECT_EQ(hosted_.requests().size(), before);
  EXPECT_EQ(record("a1"), "");
  EXPECT_TRUE(hosted_.apps().empty());
}

TEST_F(HostedDeployTest, AnAppTheServiceNoLongerKnowsLosesItsRecord) {
  add_deployment("a1", "gone-app", "vexora_cloud");
  auto reply = call("PUT", kDeployA1, "{}");
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.body, R"({"error":"app not found"})");
  EXPECT_EQ(record("a1"), "");

  // An old record of an app that is neither found nor listed is reconciled away by the status.
  add_deployment("a1", "gone-too", "vexora_cloud", utc_text_from_now(-120));
  auto status = call("GET", "/api/research-projects/artifacts/a1/deployment/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.body, R"({"status":null,"reconciled":true})");
  EXPECT_EQ(record("a1"), "");
  // A young one stays, and its refusal is answered.
  add_deployment("a1", "gone-young", "vexora_cloud", utc_text_from_now(-10));
  auto url = call("GET", "/api/research-projects/artifacts/a1/deployment/url");
  EXPECT_EQ(url.status, 404);
  EXPECT_EQ(url.body, R"({"error":"app not found"})");
  EXPECT_NE(record("a1"), "");
}

TEST_F(HostedDeployTest,
       ASecondDeploymentWhileOneIsInFlightIsRefusedAndAVanishedReservationIsNoSuccess) {
  // The service takes its time over the first upload's answer.
  fakes::FakeReply slow;
  slow.content_type = "application/json";
  slow.pieces = {R"({"id":"app-slow",)", R"("app_url":"slow"})"};
  slow.piece_delay = std::chrono::seconds(5);
  hosted_.reply_once(Hosted::Route::CreateApp, slow);
  log::CaptureSink logs;
  auto first = std::async(std::launch::async, [&] { return call("POST", kDeployA1, "{}"); });
  ASSERT_TRUE(eventually([&] { return requests_to("POST", "/api/app") == 1; }));

  auto second = call("POST", kDeployA1, "{}");
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body, nlohmann::json({{"error",
                                          "Artifact a1 is already being deployed by another "
                                          "request. Try again shortly."}})
                             .dump());
  EXPECT_TRUE(record("a1").starts_with("__pending_deploy__:"));

  // The reservation goes away under the first request (as an abandoned one would be cleared):
  // its publish cannot be recorded, and it says so instead of answering success.
  exec("DELETE FROM artifact_deployment WHERE artifact_id = 'a1'");
  auto reply = first.get();
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, nlohmann::json({{"error",
                                         "Connection error: the deployment reservation of "
                                         "artifact a1 no longer exists"}})
                            .dump());
  EXPECT_TRUE(
      logs.contains("Orphaned external deployment: artifact a1 was published as app "
                    "'app-slow' on platform 'vexora_cloud'"));
  EXPECT_EQ(record("a1"), "");
}

}  // namespace
}  // namespace kestrin::test

namespace kestrin::test {
namespace {

// A generated app deployed to the hosted service: the archive holds what its entry reaches, and
// the project's credentials that its code reads become the app's one secret.
class HostedAppDeployTest : public AppProjectDeploymentsTest {
 protected:
  void configure(api::KestrinConfig& config) override {
    AppProjectDeploymentsTest::configure(config);
    config.hosted_service_base_url = hosted_.base_url();
  }
  void SetUp() override {
    DeploymentsTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(handlers::runtime()->tokens->store_access_token("hosted-token").has_value());
    set_up_app_project();
    ASSERT_TRUE(handlers::runtime()
                    ->credentials
                    ->set_credential(credentials::kProjectService,
                                     credentials::project_credential_scope("p1"),
                                     {{"DB_URL", "postgres://db"}, {"UNUSED", "x"}})
                    .has_value());
  }
  fakes::FakeHostedDeployService hosted_;
};

TEST_F(HostedAppDeployTest, TheArchiveHoldsWhatTheEntryReachesAndTheReadCredentialIsSynced) {
  auto reply = call("POST", deployments(), "{}");
  ASSERT_EQ(reply.status, 201) << reply.body;
  ASSERT_EQ(hosted_.apps().size(), 1u);
  const auto app = hosted_.apps()[0];
  ASSERT_FALSE(app.last_upload.empty());
  const std::string& zip = app.last_upload[0].bytes;
  EXPECT_NE(zip.find("artifacts/helpers/data.py"), std::string::npos);
  EXPECT_NE(zip.find("app.py"), std::string::npos);
  EXPECT_EQ(zip.find("artifacts/unused.py"), std::string::npos);

  const auto secrets = hosted_.secrets();
  ASSERT_EQ(secrets.size(), 1u);
  EXPECT_EQ(secrets[0].key, credentials::project_credential_scope("p1"));
  EXPECT_EQ(secrets[0].value_type, "json-object");
  // Only the credential the code reads goes to the service.
  EXPECT_EQ(base64_decode_strict(secrets[0].value_data).value_or(""),
            R"({"DB_URL":"postgres://db"})");
  EXPECT_EQ(hosted_.assignments(),
            (std::vector<std::pair<std::string, std::string>>{{app.id, secrets[0].id}}));
  EXPECT_TRUE(record(artifact_id_).starts_with(app.id + "|vexora_cloud|"));
}

// Signed out is the normal state of a user who never signed in: the polls of a hosted app's
// status and address answer 401 and write no ERROR line.
TEST_F(HostedDeployTest, SignedOutPollsAnswer401WithoutAnErrorLine) {
  add_deployment("a1", "app-7", "vexora_cloud");
  ASSERT_TRUE(handlers::runtime()->tokens->delete_access_token().has_value());
  log::CaptureSink logs;
  for (const char* route : {"/deployment/status", "/deployment/url"}) {
    auto reply = call("GET", std::string("/api/research-projects/artifacts/a1") + route);
    EXPECT_EQ(reply.status, 401) << route;
    EXPECT_EQ(reply.body, R"({"error":"No Vexora Cloud access token available"})") << route;
  }
  for (const auto& r : logs.records()) {
    EXPECT_NE(r.level, log::Level::Error) << r.target << ": " << r.message;
  }
  EXPECT_EQ(hosted_.requests().size(), 0u);
}

// The user interface polls the status while the first upload is under way: the reservation,
// however long the service takes, is never taken for a stale record, and the POST ends with its
// record.
TEST_F(HostedDeployTest, AStatusPollDuringAFirstDeploymentLeavesItsReservation) {
  fakes::FakeReply slow;
  slow.content_type = "application/json";
  slow.pieces = {R"({"id":"app-slow",)", R"("app_url":"slow"})"};
  slow.piece_delay = std::chrono::seconds(3);
  hosted_.reply_once(Hosted::Route::CreateApp, slow);
  auto first = std::async(std::launch::async, [&] { return call("POST", kDeployA1, "{}"); });
  ASSERT_TRUE(eventually([&] { return requests_to("POST", "/api/app") == 1; }));
  // Older than the minute after which a record the service does not know counts as stale.
  exec("UPDATE artifact_deployment SET created_at = ? WHERE artifact_id = 'a1'",
       {utc_text_from_now(-120)});

  auto status = call("GET", "/api/research-projects/artifacts/a1/deployment/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.body, R"({"status":null,"reconciled":false})");
  EXPECT_TRUE(record("a1").starts_with("__pending_deploy__:"));
  EXPECT_EQ(requests_to("GET", "/api/apps"), 0u);

  auto reply = first.get();
  EXPECT_EQ(reply.status, 201) << reply.body;
  EXPECT_TRUE(record("a1").starts_with("app-slow|vexora_cloud|")) << record("a1");
}

}  // namespace
}  // namespace kestrin::test
