// The status rule of a self-hosted app's builds and deployments, and the times it compares.
#include "handlers/artifact_deployments/status.hpp"

#include <gtest/gtest.h>

namespace kestrin::test {
namespace {

namespace ad = handlers::artifact_deployments;

// A readable time becomes milliseconds since 1970-01-01 UTC, and unreadable text becomes 0, the
// same number as the epoch itself. The zone is required; a space or a small t may stand between
// date and time.
TEST(DeploymentStatus, TimesAreRfc3339OrZero) {
  // An offset is subtracted to reach UTC. Midnight plus 1 ms at -00:01 is 00:01:00.001 UTC, so 60
  // 000 + 1 = 60 001, while 01:00 at +01:00 is the epoch, so 0.
  const std::pair<const char*, int64_t> cases[] = {
      {"1970-01-01T00:00:01Z", 1000},
      {"1970-01-01t00:00:01.5z", 1500},
      {"1970-01-01 01:00:00+01:00", 0},
      {"1970-01-01T00:00:00.001-00:01", 60'001},
      {"1970-01-01T00:00:01", 0},  // no zone
      {"2451545.0", 0},
      {"yesterday", 0},
      {"", 0},
  };
  for (const auto& [text, millis] : cases) EXPECT_EQ(ad::rfc3339_millis(text), millis) << text;
}

// The later of the first and last build is weighed against the first deployment that is not a
// workspace one. A strictly later build answers with its own status, but FAILED or CANCELLED over
// a RUNNING deployment becomes RUNNING_WITH_FAILED_BUILD.
TEST(DeploymentStatus, TheRuleWeighsTheNewerEndBuildAgainstTheFirstRealDeployment) {
  auto b = [](const char* status, const char* at) { return ad::FxBuildInfo{status, at}; };
  auto d = [](const char* status, const char* at, std::optional<std::string> updated = {},
              bool workspace = false) {
    return ad::FxDeploymentInfo{status, at, std::move(updated), workspace};
  };
  struct Case {
    const char* name;
    ad::FxAppInfo app;
    std::optional<std::string> status;
  };
  // In the middle-build row the ends are 08:00 and 09:00, so FAILED at 09:00 is chosen and loses
  // to the deployment of 10:00. Had the 12:00 build counted, the answer would be QUEUED, since a
  // queued build wins even when it is older than the deployment.
  const Case cases[] = {
      {"failed build newer than running",
       {{b("FAILED", "2026-01-01T10:00:00Z"), b("SUCCESS", "2026-01-01T09:00:00Z")},
        {d("RUNNING", "2026-01-01T09:30:00Z")}},
       "RUNNING_WITH_FAILED_BUILD"},
      {"the middle build is never chosen",
       {{b("SUCCESS", "2026-01-01T08:00:00Z"), b("QUEUED", "2026-01-01T12:00:00Z"),
         b("FAILED", "2026-01-01T09:00:00Z")},
        {d("RUNNING", "2026-01-01T10:00:00Z")}},
       "RUNNING"},
      {"equal ends choose the first",
       {{b("CANCELLED", "2026-01-01T10:00:00Z"), b("BUILDING", "2026-01-01T10:00:00Z")},
        {d("RUNNING", "2026-01-01T09:00:00Z")}},
       "RUNNING_WITH_FAILED_BUILD"},
      {"a build in progress wins",
       {{b("QUEUED", "2026-01-01T08:00:00Z")}, {d("RUNNING", "2026-01-01T09:00:00Z")}},
       "QUEUED"},
      {"failed build, deployment not running",
       {{b("FAILED", "2026-01-01T10:00:00Z")}, {d("STOPPED", "2026-01-01T09:00:00Z")}},
       "FAILED"},
      {"statuses compare case-sensitively",
       {{b("failed", "2026-01-01T10:00:00Z")}, {d("RUNNING", "2026-01-01T09:00:00Z")}},
       "failed"},
      {"equal times give the deployment",
       {{b("FAILED", "2026-01-01T10:00:00Z")}, {d("RUNNING", "2026-01-01T10:00:00Z")}},
       "RUNNING"},
      {"an empty updated_at falls back to created_at",
       {{b("FAILED", "2026-01-01T10:00:00Z")}, {d("RUNNING", "2026-01-01T09:00:00Z", "")}},
       "RUNNING_WITH_FAILED_BUILD"},
      {"updated_at times the deployment",
       {{b("FAILED", "2026-01-01T10:00:00Z")},
        {d("RUNNING", "2026-01-01T09:00:00Z", "2026-01-01T11:00:00Z")}},
       "RUNNING"},
      {"workspace deployments take no part",
       {{b("SUCCESS", "2026-01-01T10:00:00Z")},
        {d("WORKSPACE", "2026-01-01T12:00:00Z", {}, true), d("RUNNING", "2026-01-01T09:00:00Z")}},
       "SUCCESS"},
      {"only workspace deployments",
       {{}, {d("RUNNING", "2026-01-01T09:00:00Z", {}, true)}},
       std::nullopt},
      {"an unreadable build time is the epoch",
       {{b("FAILED", "soon")}, {d("RUNNING", "also soon")}},
       "RUNNING"},
      {"only a deployment", {{}, {d("RUNNING", "2026-01-01T09:00:00Z")}}, "RUNNING"},
      {"nothing", {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ad::derive_fx_deployment_status(c.app), c.status) << c.name;
}

// The bodies are compared as whole text, so the key order and the lack of spaces are fixed too. A
// missing status is written as null, not left out.
TEST(DeploymentStatus, TheReplyHasStatusThenReconciled) {
  EXPECT_EQ(ad::write_deployment_status_response(std::nullopt, true).body,
            R"({"status":null,"reconciled":true})");
  EXPECT_EQ(ad::write_deployment_status_response("RUNNING", false).body,
            R"({"status":"RUNNING","reconciled":false})");
}

}  // namespace
}  // namespace kestrin::test

namespace kestrin::test {
namespace {

TEST(DeploymentStatus, TheStatusDocumentAndItsReplyRecords) {
  // The length, the start and the end together pin the query's text, its line breaks and
  // indentation included.
  EXPECT_EQ(ad::kFxAppStatusDocument.size(), 300u);
  EXPECT_TRUE(ad::kFxAppStatusDocument.starts_with("\n    query($slug: String!) {\n"));
  EXPECT_TRUE(ad::kFxAppStatusDocument.ends_with("\n        }\n    }\n"));

  struct Case {
    const char* data;
    bool ok;
    bool has_app;
  };
  // A missing app is accepted just like a null one, and the unknown key x is ignored. Once an app
  // is there its builds list is required, and a status of the wrong type is refused.
  const Case cases[] = {
      {R"({"app":null})", true, false},
      {R"({})", true, false},
      {R"({"app":{"builds":[{"status":"FAILED","created_at":"t","x":1}],)"
       R"("deployments":[{"status":"RUNNING","created_at":"t","updated_at":null,)"
       R"("workspace":false}]}})",
       true, true},
      {R"({"app":{"deployments":[]}})", false, false},
      {R"({"app":{"builds":[],"deployments":[{"status":"RUNNING","created_at":"t"}]}})", false,
       false},
      {R"({"app":{"builds":[{"status":1,"created_at":"t"}],"deployments":[]}})", false, false},
  };
  for (const auto& c : cases) {
    ad::AppInfoData data;
    auto failure = ad::convert(nlohmann::json::parse(c.data), data, "data");
    // The conversion returns its failure, so an empty result means success. What was filled in is
    // examined just for the accepted rows.
    EXPECT_EQ(!failure, c.ok) << c.data;
    if (c.ok) {
      EXPECT_EQ(data.app.has_value(), c.has_app) << c.data;
    }
  }
  ad::AppInfoData data;
  // Index 2 is the row with a full app, so that row has to keep its place in the table. Both of
  // its times are "t", so neither is later, and the tie gives the deployment's RUNNING.
  ASSERT_FALSE(ad::convert(nlohmann::json::parse(cases[2].data), data, "data"));
  EXPECT_EQ(ad::derive_fx_deployment_status(*data.app), "RUNNING");
}

}  // namespace
}  // namespace kestrin::test
