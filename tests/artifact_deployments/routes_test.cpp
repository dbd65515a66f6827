// The deployment routes through the real server: the body rules, the refusals before anything
// is published (each leaving no reservation behind), the re-deployment's handling of records and
// reservations, and the record and listing routes with their exact answers.
#include "fixture.hpp"

namespace kestrin::test {
namespace {

// POST to this path makes a1's first deployment and PUT repeats an existing one.
const std::string kDeploy = "/api/research-projects/artifacts/a1/deployments";

class RoutesTest : public DeploymentsTest {
 protected:
  // Project p1 with artifact a1 (app.py): version 1 has no output.
  void SetUp() override {
    // A fatal failure in the base setup only returns from that function, so it has to be checked
    // here before the rows are added.
    DeploymentsTest::SetUp();
    if (HasFatalFailure()) return;
    add_project("p1");
    add_artifact("a1", "p1", "sales_overview-report.py");
    // Without an output, an accepted request ends in a 404 before anything is published, which
    // lets the tests tell acceptance from refusal without a platform.
    add_version("a1", 1, "c1");
  }
};

// The status tells how far the body got: 415 for the wrong content type, 400 for text that does
// not parse, 422 for valid JSON of the wrong shape, and 404 once it was accepted.
TEST_F(RoutesTest, TheBodyIsReadByTheFrameworkRules) {
  struct Case {
    const char* body;
    HeaderList headers;
    int status;
    // Only the beginning is compared where the parser's own details follow it.
    const char* starts;
  };
  const HeaderList text = {{"Content-Type", "text/plain"}};
  const HeaderList suffix = {{"Content-Type", "application/vnd.x+json"}};
  // The cases below keep pointers into this string, so it must outlive them.
  const std::string no_output = R"({"error":"Artifact a1 has no successful output to deploy"})";
  // An array is read as the two fields in order: [true, null] is accepted, [null] is too short and
  // gives 422, and a third element counts as a syntax error, 400. The number 2147483648 is one
  // more than a signed 32-bit integer holds, and 1e0 is refused for its notation although it
  // equals 1. A repeated key is refused, an unknown one ignored.
  const Case cases[] = {
      {"{}", text, 415, "Expected request with `Content-Type: application/json`"},
      {"{", kJson, 400, "Failed to parse the request body as JSON: "},
      {"{} x", kJson, 400, "Failed to parse the request body as JSON: "},
      {"[null, null, null]", kJson, 400, "Failed to parse the request body as JSON: "},
      {"[null]", kJson, 422, "Failed to deserialize the JSON body into the target type: "},
      {R"({"version_number": 2147483648})", kJson, 422, "Failed to deserialize the JSON body"},
      {R"({"version_number": 1.5})", kJson, 422, "Failed to deserialize the JSON body"},
      {R"({"version_number": 1e0})", kJson, 422, "Failed to deserialize the JSON body"},
      {R"({"version_number": "1"})", kJson, 422, "Failed to deserialize the JSON body"},
      {R"({"is_view_private": 1})", kJson, 422, "Failed to deserialize the JSON body"},
      {R"({"version_number": 1, "version_number": 1})", kJson, 422, "Failed to deserialize"},
      {R"("x")", kJson, 422, "Failed to deserialize the JSON body"},
      // Accepted bodies reach the choice of the output, which has nothing to offer.
      {"{}", kJson, 404, no_output.c_str()},
      {"{}", suffix, 404, no_output.c_str()},
      {R"({"version_number": null, "is_view_private": null, "other": [1]})", kJson, 404,
       no_output.c_str()},
      {"[true, null]", kJson, 404, no_output.c_str()},
  };
  for (const char* method : {"POST", "PUT"}) {
    // PUT needs a record to get as far as the output. It is added only after the POST round,
    // because with it in place the accepted POST bodies would answer 409 instead of 404.
    if (std::string_view(method) == "PUT") add_deployment("a1", "app-1", "vexora_cloud");
    for (const auto& c : cases) {
      auto reply = call(method, kDeploy, c.body, c.headers);
      EXPECT_EQ(reply.status, c.status) << method << " " << c.body;
      EXPECT_TRUE(reply.body.starts_with(c.starts))
          << method << " " << c.body << ": " << reply.body;
    }
  }
  // The POSTs left no reservation; the PUTs left the record alone.
  EXPECT_TRUE(record("a1").starts_with("app-1|vexora_cloud|"));
}

// Both kinds of existing row answer 409, but the text differs: a reservation tells the caller to
// wait, a finished record to use PUT.
TEST_F(RoutesTest, AnExistingRecordOrReservationRefusesTheFirstDeployment) {
  struct Case {
    const char* app_id;
    const char* platform;
    std::string error;
  };
  const std::string busy =
      "Artifact a1 is already being deployed by another request. Try again "
      "shortly.";
  const Case cases[] = {
      {"__pending_deploy__:7f1c0a52-6c38-4a5e-9d63-1b2f3c4d5e6f", "pending", busy},
      {"app-9", "vexora_cloud",
       "Artifact a1 is already deployed as app 'app-9'. Use PUT to "
       "re-deploy."},
      {"short", "flarn_enterprise",
       "Artifact a1 is already deployed as app 'short'. Use PUT to "
       "re-deploy."},
  };
  for (const auto& c : cases) {
    // An artifact can have only one row, so the previous case's row must go before the next is
    // added.
    exec("DELETE FROM artifact_deployment");
    add_deployment("a1", c.app_id, c.platform);
    const std::string before = record("a1");
    auto reply = call("POST", kDeploy, "{}");
    EXPECT_EQ(reply.status, 409) << c.app_id;
    EXPECT_EQ(reply.body, nlohmann::json({{"error", c.error}}).dump()) << c.app_id;
    // A refused POST must not run the cleanup meant for its own reservation, or it would delete
    // the row of the deployment that holds the artifact.
    EXPECT_EQ(record("a1"), before);
  }
}

// The checks run in a fixed order: a successful output must exist (404), its content type must be
// deployable (400), and it must have a snapshot unless the type allows none (404).
TEST_F(RoutesTest, NothingDeployableAnswersWithoutLeavingAReservation) {
  // Version 2 has an output without a snapshot and version 1 has no output, so a1 gives different
  // refusals depending on the version asked for.
  add_version("a1", 2, "c2");
  add_output("o2", "c2", "success", "result_execute_python", std::nullopt, "2026-01-02 00:00:00");
  add_artifact("a3", "p1", "other.py");
  add_version("a3", 1, "c3");
  add_output("o3", "c3", "success", "result_chart", "{}", "2026-01-02 00:00:00");
  add_artifact("a4", "p1", "null.py");
  add_version("a4", 1, "c4");
  // A missing content type is not an error in itself; it is reported as an empty name, ''.
  add_output("o4", "c4", "success", std::nullopt, "{}", "2026-01-02 00:00:00");
  add_artifact("a5", "p1", "broken.py");
  add_version("a5", 1, "c5");
  add_output("o5", "c5", "error", "result_flarn_app", "{}", "2026-01-02 00:00:00");
  struct Case {
    const char* artifact;
    const char* body;
    int status;
    const char* error;
  };
  // The version -3 fits the integer type, so the body is accepted and the number just matches no
  // version. An unknown artifact gets the same answer as one without a successful output.
  const Case cases[] = {
      {"a1", "{}", 404, "Artifact a1 has no output snapshot to deploy"},
      {"a1", R"({"version_number": 1})", 404, "Artifact a1 has no successful output at version 1"},
      {"a1", R"({"version_number": -3})", 404,
       "Artifact a1 has no successful output at version -3"},
      {"a3", "{}", 400,
       "Artifact a3 has content type 'result_chart' which cannot be deployed (expected "
       "result_flarn_app, result_execute_python, or result_writeup)"},
      {"a4", "{}", 400,
       "Artifact a4 has content type '' which cannot be deployed (expected result_flarn_app, "
       "result_execute_python, or result_writeup)"},
      {"a5", "{}", 404, "Artifact a5 has no successful output to deploy"},
      {"missing", "{}", 404, "Artifact missing has no successful output to deploy"},
  };
  for (const auto& c : cases) {
    auto reply =
        call("POST", std::string("/api/research-projects/artifacts/") + c.artifact + "/deployments",
             c.body);
    EXPECT_EQ(reply.status, c.status) << c.artifact << " " << c.body;
    EXPECT_EQ(reply.body, nlohmann::json({{"error", c.error}}).dump());
  }
  // Counting the whole table shows that each of these requests gave back the reservation it had
  // made.
  EXPECT_EQ(count("SELECT COUNT(*) FROM artifact_deployment"), 0);
}

TEST_F(RoutesTest, ARedeploymentNeedsAFinishedRecordAndClearsOnlyAnAbandonedReservation) {
  const std::string none =
      nlohmann::json(
          {{"error", "No existing deployment found for artifact a1. Use POST to deploy first."}})
          .dump();
  // With no row at all, PUT refuses and does not create one.
  auto reply = call("PUT", kDeploy, "{}");
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.body, none);

  // A reservation inside the grace period belongs to a deployment in flight.
  const std::string marker = "__pending_deploy__:7f1c0a52-6c38-4a5e-9d63-1b2f3c4d5e6f";
  // Thirty seconds old, so still inside the grace period: PUT answers 409 and must leave the
  // marker in place.
  add_deployment("a1", marker, "pending", utc_text_from_now(-30));
  reply = call("PUT", kDeploy, "{}");
  EXPECT_EQ(reply.status, 409);
  EXPECT_EQ(reply.body, nlohmann::json({{"error",
                                         "Artifact a1 is already being deployed by another "
                                         "request. Try again shortly."}})
                            .dump());
  EXPECT_TRUE(record("a1").starts_with(marker));

  // One older than the grace period was abandoned: it goes, and POST may reserve again.
  exec("UPDATE artifact_deployment SET created_at = ? WHERE artifact_id = 'a1'",
       {utc_text_from_now(-601)});
  // The row is now 601 seconds old. PUT removes it but still answers 404, since no finished
  // deployment is left to repeat. Together the two ages place the grace period between 30 and 601
  // seconds.
  reply = call("PUT", kDeploy, "{}");
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.body, none);
  EXPECT_EQ(record("a1"), "");
  // A 404 rather than a 409 proves that the artifact could be reserved again, and the empty record
  // that this reservation was released too.
  reply = call("POST", kDeploy, "{}");
  EXPECT_EQ(reply.status, 404);  // reserved, then nothing to deploy
  EXPECT_EQ(record("a1"), "");
}

// A reservation lives only as long as the backend that made it: one that a crashed run left
// (however young) would refuse every POST and PUT of the artifact.
TEST_F(RoutesTest, AStartClearsTheReservationsOfAnEarlierRunAndKeepsRecords) {
  add_artifact("a2", "p1", "other.py");
  // Five seconds is well inside the grace period, so the age rule that PUT applies could not clear
  // this row; only the start can.
  add_deployment("a1", "__pending_deploy__:7f1c0a52-6c38-4a5e-9d63-1b2f3c4d5e6f", "pending",
                 utc_text_from_now(-5));
  add_deployment("a2", "app-2", "vexora_cloud");
  // The database outlives the restart, as a2's finished record shows, so a1's reservation is
  // missing only because the start removed it.
  restart();
  EXPECT_EQ(record("a1"), "");
  EXPECT_TRUE(record("a2").starts_with("app-2|vexora_cloud|"));
  auto reply = call("POST", kDeploy, "{}");
  EXPECT_EQ(reply.status, 404) << reply.body;  // reserved, then nothing to deploy
  // If the reservation had survived, PUT would answer 409 here instead of finding no deployment.
  reply = call("PUT", kDeploy, "{}");
  EXPECT_EQ(reply.status, 404) << reply.body;
  EXPECT_EQ(
      reply.body,
      nlohmann::json(
          {{"error", "No existing deployment found for artifact a1. Use POST to deploy first."}})
          .dump());
}

TEST_F(RoutesTest, TheRecordRouteAnswersTheRowOrNothing) {
  // An artifact without a record is a normal state for this route: 204 with an empty body, not a
  // 404.
  auto reply = call("GET", "/api/research-projects/artifacts/a1/deployment");
  EXPECT_EQ(reply.status, 204);
  EXPECT_EQ(reply.body, "");

  // The two times are stored in different forms, one with a space and microseconds, one with T and
  // Z. The reply writes both as whole UTC seconds, so .123456 disappears.
  exec(
      "INSERT INTO artifact_deployment (id, artifact_id, app_id, platform, host, slug, created_at, "
      "updated_at, version_number) VALUES ('r1', 'a1', 'my-app', 'flarn_enterprise', 'fx.example', "
      "'my-app', '2026-01-02 03:04:05.123456', '2026-01-03T04:05:06Z', 3)");
  reply = call("GET", "/api/research-projects/artifacts/a1/deployment");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("content-type"), "application/json");
  // The raw text is compared, which fixes the order of the keys as well as their values.
  EXPECT_EQ(reply.body,
            R"({"id":"r1","artifact_id":"a1","app_id":"my-app","platform":"flarn_enterprise",)"
            R"("host":"fx.example","slug":"my-app","created_at":"2026-01-02T03:04:05Z",)"
            R"("updated_at":"2026-01-03T04:05:06Z","version_number":3})");

  // Empty columns must appear as null with their keys kept, not be left out.
  exec("UPDATE artifact_deployment SET host = NULL, slug = NULL, version_number = NULL");
  reply = call("GET", "/api/research-projects/artifacts/a1/deployment");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body,
            R"({"id":"r1","artifact_id":"a1","app_id":"my-app","platform":"flarn_enterprise",)"
            R"("host":null,"slug":null,"created_at":"2026-01-02T03:04:05Z",)"
            R"("updated_at":"2026-01-03T04:05:06Z","version_number":null})");
}

TEST_F(RoutesTest, TheListingShowsEveryRecordOfTheProjectsArtifacts) {
  // An unknown project is a 404, while a known one without deployments, just below, is a 200 with
  // an empty list.
  auto reply = call("GET", "/api/research-projects/nope/artifact-deployments");
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.body, R"({"error":"Project not found"})");

  reply = call("GET", "/api/research-projects/p1/artifact-deployments");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"deployments":[]})");

  add_project("p2");
  // The last argument marks the artifact as archived; its deployment must still be listed.
  add_artifact("a2", "p1", "archived.py", "2026-01-05 00:00:00");
  // Belongs to another project, so of the three records added here the listing may show only two.
  add_artifact("b1", "p2", "elsewhere.py");
  // Reservations are listed as well, marker and all, and the half second in the stored time is
  // dropped.
  add_deployment("a1", "__pending_deploy__:7f1c0a52-6c38-4a5e-9d63-1b2f3c4d5e6f", "pending",
                 "2026-01-02 03:04:05.5");
  add_deployment("a2", "app-2", "vexora_cloud");
  exec("UPDATE artifact_deployment SET version_number = 2 WHERE artifact_id = 'a2'");
  add_deployment("b1", "app-b", "vexora_cloud");
  reply = call("GET", "/api/research-projects/p1/artifact-deployments");
  EXPECT_EQ(reply.status, 200);
  auto body = nlohmann::json::parse(reply.body);
  // Fatal on a wrong size, so that the loop below cannot pass on an empty or partial list.
  ASSERT_EQ(body["deployments"].size(), 2u);
  // The order of the rows is not assumed, so each is recognised by its artifact id.
  for (const auto& item : body["deployments"]) {
    if (item["artifact_id"] == "a1") {
      // Parsing into this JSON type sorts the keys, so app_id comes first here although the reply
      // itself starts with artifact_id. The real order is checked on the raw body at the end.
      EXPECT_EQ(item.dump(),
                R"({"app_id":"__pending_deploy__:7f1c0a52-6c38-4a5e-9d63-1b2f3c4d5e6f",)"
                R"("artifact_id":"a1","created_at":"2026-01-02T03:04:05Z","platform":"pending",)"
                R"("updated_at":"2026-01-02T03:04:05Z","version_number":null})");
    } else {
      EXPECT_EQ(item["artifact_id"], "a2");
      EXPECT_EQ(item["version_number"], 2);
    }
  }
  // The keys come in the record's order.
  EXPECT_NE(reply.body.find(R"({"artifact_id":"a1","app_id":"__pending_deploy__:)"),
            std::string::npos);
}

}  // namespace
}  // namespace kestrin::test
