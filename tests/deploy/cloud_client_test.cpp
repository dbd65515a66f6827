/*
 * Runs the cloud deployment client against a fake HTTP service and checks what is sent, how
 * replies are decoded, which error a failure turns into and what gets logged. A typical test
 * queues a reply for a route or registers an app, calls one client function, and then looks at the
 * recorded requests and the captured log lines. The tests of decoding, of app domains and of the
 * URL cache need no service. Replies about secrets get extra checks, since their bodies must
 * appear neither in errors nor in the log.
 */
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include "common/logging.hpp"
#include "deploy/vexora_cloud_client.hpp"
#include "fakes/fake_proxy.hpp"
#include "fakes/hosted_deploy_service.hpp"
#include "support/assert_ok.hpp"
#include "support/proxy_environment.hpp"

namespace kestrin::deploy {
namespace {

using fakes::FakeHostedDeployService;
using fakes::FakeReply;
using fakes::FormPart;
using Route = FakeHostedDeployService::Route;
using Kind = CloudClientError::Kind;

constexpr std::string_view kToken = "hosted-token";

class CloudClientTest : public ::testing::Test {
 protected:
  // Many tests provoke error lines on purpose. Standard error is silenced for them while logs_
  // still captures the records, and TearDown turns it on again because the setting outlives the
  // fixture.
  void SetUp() override { log::set_stderr_enabled(false); }
  void TearDown() override { log::set_stderr_enabled(true); }

  // Each call makes a new client for the same service_, so queued replies and recorded requests
  // carry over from one client to the next within a test.
  VexoraCloudClient client(std::string token = std::string(kToken),
                           CloudClientSettings settings = {}) {
    return VexoraCloudClient(service_.base_url(), Secret(std::move(token)), settings);
  }
  // Picks the errors logged under the client's own target, in the order recorded, so that lines
  // from other code do not upset the exact counts in the tests.
  std::vector<std::string> failure_lines() const {
    std::vector<std::string> out;
    for (const auto& r : logs_.records()) {
      if (r.target == kCloudClientTarget && r.level == log::Level::Error) out.push_back(r.message);
    }
    return out;
  }

  // Declared before service_ and so destroyed after it: the capture covers the whole life of the
  // service.
  log::CaptureSink logs_;
  FakeHostedDeployService service_{std::string(kToken)};
};

TEST_F(CloudClientTest, CreateUploadsTheZipThenTheMetadataAsAFormWithALength) {
  // The length is given because the text contains a NUL, at which a plain C string would end. The
  // line break followed by "--" resembles the start of a form delimiter, and the 0xff byte is not
  // valid UTF-8; the part must arrive unchanged all the same.
  const std::string zip("PK\x03\x04\0\r\n--binary\xff", 16);
  CloudAppMetadata meta;
  meta.name = "Sales \"board\"";
  meta.is_view_private = "private";
  auto app = cloud_create_app(client(), zip, meta);
  ASSERT_OK(app);
  EXPECT_EQ(app->id, "app-1");
  EXPECT_EQ(app->app_url, "app-1-host");

  auto reqs = service_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/api/app");
  EXPECT_EQ(r.header("Authorization"), "Bearer hosted-token");
  EXPECT_EQ(r.header("User-Agent"), "VexoraStudio");
  EXPECT_EQ(r.header("Accept"), std::nullopt);
  EXPECT_EQ(r.header("Transfer-Encoding"), std::nullopt);
  // The form's size is known before sending, so the request carries a length and is not chunked.
  EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
  const std::string content_type = r.header("Content-Type").value_or("");
  // Four groups of 16 hex digits and three hyphens make 67 characters, within the 70 that a
  // multipart boundary may have.
  EXPECT_TRUE(
      RE2::FullMatch(content_type, "multipart/form-data; boundary=[0-9a-f]{16}(-[0-9a-f]{16}){3}"))
      << content_type;

  auto parts = fakes::parse_multipart(content_type, r.body);
  ASSERT_OK(parts);
  // The order counts: the file comes first, then the metadata as a part with neither file name nor
  // content type. The quotes in the name are escaped, and the team that was not set is written as
  // null instead of being left out.
  const std::vector<FormPart> want = {
      {"file", "project.zip", "application/zip", zip},
      {"json", std::nullopt, std::nullopt,
       R"({"name":"Sales \"board\"","pythonVersion":"3.11","description":"App deployed from Vexora Studio","isViewPrivate":"private","teamId":null})"},
  };
  EXPECT_EQ(*parts, want);
  // A fresh boundary for every form.
  ASSERT_OK(cloud_create_app(client(), zip, meta));
  EXPECT_NE(service_.requests()[1].header("Content-Type"), content_type);
}

TEST_F(CloudClientTest, PublishSendsOnlyTheFileToTheAppsOwnSegment) {
  service_.add_app({.id = "a/b c?x", .app_url = "host"});
  auto app = cloud_publish_app(client(), "a/b c?x", "zip-bytes");
  ASSERT_OK(app);
  EXPECT_EQ(app->id, "a/b c?x");
  auto r = service_.requests().at(0);
  // The id has to stay one path segment. Left as it is, its slash would start a new segment and
  // its question mark would start the query.
  EXPECT_EQ(r.target, "/api/app/a%2Fb%20c%3Fx/publish");
  auto parts = fakes::parse_multipart(r.header("Content-Type").value_or(""), r.body);
  ASSERT_OK(parts);
  // Unlike the create call, publishing sends no metadata part, and the file has another name.
  EXPECT_EQ(*parts,
            (std::vector<FormPart>{{"file", "updated.zip", "application/zip", "zip-bytes"}}));
  EXPECT_EQ(service_.app("a/b c?x")->publishes, 1);
}

TEST_F(CloudClientTest, AnUploadAnsweredWithNoContentHasNoMembers) {
  // parse_app_response refuses an empty text, so a 204 has to be turned into an empty record
  // without being decoded.
  service_.reply_once(Route::CreateApp, FakeReply::with_body(204, ""));
  auto app = cloud_create_app(client(), "zip", {.name = "x"});
  ASSERT_OK(app);
  EXPECT_EQ(*app, AppResponse{});
}

TEST_F(CloudClientTest, EachFailureStatusBecomesItsErrorAfterOneLogLine) {
  struct Case {
    int status;
    std::string body;
    CloudClientError want;
    std::string line;
  };
  // 401, 403 and 404 become errors of their own that drop the body; other 4xx statuses keep both
  // status and body. Server errors become External with the body as text, and so does the 302,
  // which is not followed. The log line keeps the body in each of these cases, and an empty body
  // leaves a blank at its end.
  const std::vector<Case> cases = {
      {401, "bad token", CloudClientError::unauthorized(), "401 Unauthorized bad token"},
      {403, "nope", CloudClientError::forbidden(), "403 Forbidden nope"},
      {404, "whatever it says", CloudClientError::not_found("app"),
       "404 Not Found whatever it says"},
      {409, "in use", CloudClientError::client(409, "in use"), "409 Conflict in use"},
      {422, "", CloudClientError::client(422, ""), "422 Unprocessable Entity "},
      {500, "boom", CloudClientError::external("boom"), "500 Internal Server Error boom"},
      {502, "gw", CloudClientError::external("gw"), "502 Bad Gateway gw"},
      {503, "later", CloudClientError::external("later"), "503 Service Unavailable later"},
      {302, "moved", CloudClientError::external("moved"), "302 Found moved"},
  };
  for (const auto& c : cases) {
    // Starts each case with an empty log, so the comparison below also proves that there was
    // exactly one line.
    logs_.clear();
    service_.reply_once(Route::GetApp, FakeReply::with_body(c.status, c.body, "text/plain"));
    auto r = cloud_get_app(client(), "app-9");
    ASSERT_FALSE(r) << c.status;
    EXPECT_EQ(r.error(), c.want) << c.status;
    EXPECT_EQ(failure_lines(),
              std::vector<std::string>{"Vexora Cloud GET /api/app/app-9 failed: " + c.line});
  }
  // The label is the operation's own.
  service_.reply_once(Route::ListApps, FakeReply::with_body(404, ""));
  // The same 404 reads "apps" for the listing and "app" for a publish.
  auto listed = cloud_list_apps(client());
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().display(), "apps not found");
  service_.reply_once(Route::PublishApp, FakeReply::with_body(404, ""));
  EXPECT_EQ(cloud_publish_app(client(), "gone", "z").error(), CloudClientError::not_found("app"));
}

// A proxy's error page is told by its status and title with the proxy named, in the error and in
// the failure's log line, never by its markup.
TEST_F(CloudClientTest, AnErrorPageOfTheProxyIsToldByItsTitleAndNamesTheProxy) {
  kestrin::fakes::FakeProxy proxy(kestrin::fakes::FakeProxy::Refusal::BadGatewayPage);
  kestrin::test::ProxyEnvironment env({{"http_proxy", proxy.url()}});
  // Names under .test are reserved and lead to no real server, so the reply can come only from the
  // proxy set up above.
  VexoraCloudClient proxied("http://deploy.example.test", Secret(std::string(kToken)));
  auto listed = cloud_list_apps(proxied);
  ASSERT_FALSE(listed);
  // The text gives the proxy's address and also the environment variable that named it, so a
  // reader knows which setting to look at.
  const std::string told =
      fmt::format("502 Bad Gateway, an HTML page titled \"{}\" (through the proxy {} (http_proxy))",
                  kestrin::fakes::FakeProxy::kBadGatewayTitle, proxy.url());
  EXPECT_EQ(listed.error(), CloudClientError::external(told));
  // The status appears twice: once from the line's usual beginning and once from the description,
  // which stands where the body would otherwise be.
  EXPECT_EQ(failure_lines(),
            std::vector<std::string>{"Vexora Cloud GET /api/apps failed: 502 Bad Gateway " + told});
}

TEST_F(CloudClientTest, AFailureBodyThatBreaksOffCountsAsEmpty) {
  FakeReply cut;
  cut.status = 422;
  cut.pieces = {"partial"};
  // The header promises 100 bytes but just the 7 of "partial" arrive. The status is already known,
  // so the error stays a 422, and the incomplete text is discarded.
  cut.headers = {{"Content-Length", "100"}};
  cut.cut = true;
  service_.reply_once(Route::GetApp, cut);
  auto r = cloud_get_app(client(), "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Client error (422): ");
}

TEST_F(CloudClientTest, TransportFailuresAreExternalAndNotLogged) {
  FakeReply stalled;
  // Not even a status line arrives, so it is the 300 ms limit below that ends the request.
  stalled.stall = FakeReply::Stall::BeforeHead;
  service_.reply_once(Route::GetApp, stalled);
  CloudClientSettings quick;
  quick.request_timeout = std::chrono::milliseconds(300);
  auto slow = cloud_get_app(client(std::string(kToken), quick), "x");
  // Lets the held request go before the assertions, since a failing ASSERT would leave the test at
  // once and skip it.
  service_.server().release_stalls();
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind, Kind::External);

  // Stands for an address where nothing listens, so the connection itself fails. The error text
  // has to name the address that was tried.
  VexoraCloudClient nowhere("http://127.0.0.1:1", Secret("t"));
  auto refused = cloud_list_apps(nowhere);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::External);
  EXPECT_NE(refused.error().text.find("127.0.0.1:1"), std::string::npos) << refused.error().text;
  // Covers both failures above: a failure line reports a status, and neither request got one.
  EXPECT_TRUE(failure_lines().empty());
}

TEST_F(CloudClientTest, ATokenThatCannotFormAHeaderIsUnauthorizedWithoutARequest) {
  // Line feed, carriage return, NUL and DEL cannot stand in a header value. In the first token,
  // the line feed would end the Authorization header and turn the rest into a header of its own.
  // The third needs its length given because of the NUL.
  for (const std::string& token : {std::string("tok\nX-Other: 1"), std::string("tok\r"),
                                   std::string("t\0k", 3), std::string("tok\x7f")}) {
    EXPECT_EQ(cloud_list_apps(client(token)).error(), CloudClientError::unauthorized());
    EXPECT_EQ(cloud_create_app(client(token), "z", {.name = "n"}).error(),
              CloudClientError::unauthorized());
  }
  // The error alone could also come from a 401 reply; the empty request list shows that the token
  // was refused before sending.
  EXPECT_EQ(service_.requests().size(), 0u);
  // A tab may stand in a header value; the service judges that token.
  auto tabbed = cloud_list_apps(client("tok\tx"));
  ASSERT_FALSE(tabbed);
  EXPECT_EQ(tabbed.error(), CloudClientError::unauthorized());
  // The error is the same as above, but this time one request did arrive, so the answer came from
  // the service.
  EXPECT_EQ(service_.requests().size(), 1u);
}

TEST_F(CloudClientTest, RequestsGoToTheBaseAddressFollowedByThePath) {
  // The slash at the end of the base address must not be doubled: the target is /api/apps and not
  // //api/apps.
  VexoraCloudClient trailing(service_.base_url() + "/", Secret(std::string(kToken)));
  service_.add_app({.id = "a1", .app_url = "h1", .is_view_private = true});
  // The status is cleared explicitly because the fake fills in "running" by itself, as a1 shows.
  service_.add_app({.id = "a2", .app_url = std::nullopt, .status = std::nullopt});
  auto apps = cloud_list_apps(trailing);
  ASSERT_OK(apps);
  EXPECT_EQ(service_.requests().at(0).target, "/api/apps");
  ASSERT_EQ(apps->size(), 2u);
  EXPECT_EQ((*apps)[0], (AppStatusResponse{"a1", "running", "h1", true}));
  EXPECT_EQ((*apps)[1], (AppStatusResponse{"a2", std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_TRUE(app_is_listed(*apps, "a2"));
  // Ids are compared with regard to case.
  EXPECT_FALSE(app_is_listed(*apps, "A2"));
}

TEST(CloudReplies, DecodeByTheRecordsRules) {
  // Unknown members are passed over, even one that repeats a key inside itself, and null counts as
  // absent.
  auto app = parse_app_response(R"({"id":"x","app_url":null,"extra":{"id":1,"id":2}})");
  ASSERT_OK(app);
  EXPECT_EQ(*app, (AppResponse{"x", std::nullopt}));
  // A known member given twice is refused; neither the first nor the last one wins. A wrong type,
  // text after the object and an empty body are refused too.
  EXPECT_FALSE(parse_app_response(R"({"id":"x","id":"y"})"));
  EXPECT_FALSE(parse_app_response(R"({"id":7})"));
  EXPECT_FALSE(parse_app_response(R"({"id":"x"} [])"));
  EXPECT_FALSE(parse_app_response(""));

  auto status = parse_app_status_response(R"({"id":"a","is_view_private":null})");
  ASSERT_OK(status);
  EXPECT_EQ(status->is_view_private, std::nullopt);
  // A status record may lack its id, whereas a secret without an id or a key is refused below.
  EXPECT_EQ(parse_app_status_response(R"({"is_view_private":false})")->is_view_private, false);
  EXPECT_FALSE(parse_app_status_response(R"({"is_view_private":"yes"})"));

  EXPECT_FALSE(parse_app_list_response(R"({"apps":[]})"));
  EXPECT_EQ(parse_app_list_response("[]")->size(), 0u);
  // One bad element makes the whole list fail; the good one before it is not returned.
  EXPECT_FALSE(parse_app_list_response(R"([{"id":"a"},{"id":"b","id":"c"}])"));

  auto secrets =
      parse_secret_list_response(R"({"items":[{"id":"s1","key":"K","value":"v"}],"n":1})");
  ASSERT_OK(secrets);
  // The value in the reply is not kept: the record has just the id and the key.
  EXPECT_EQ(secrets->items, (std::vector<SecretResponse>{{"s1", "K"}}));
  EXPECT_FALSE(parse_secret_list_response(R"({"items":[{"id":"s1","key":"K"},{"id":"s2"}]})"));
  EXPECT_FALSE(parse_secret_list_response(R"({"items":[],"items":[]})"));
  EXPECT_FALSE(parse_secret_list_response("{}"));
  EXPECT_FALSE(parse_secret_response(R"({"key":"K"})"));
}

TEST_F(CloudClientTest, AnUndecodableSuccessReplyIsExternal) {
  service_.reply_once(Route::ListApps,
                      FakeReply::with_body(200, R"({"apps":[]})", "application/json"));
  // The status says success, but the array is wrapped in an object. That has to be reported as an
  // error and must not pass for an empty list.
  auto wrapped = cloud_list_apps(client());
  ASSERT_FALSE(wrapped);
  EXPECT_EQ(wrapped.error().kind, Kind::External);
  service_.reply_once(Route::CreateSecret, FakeReply::with_body(200, "", "application/json"));
  EXPECT_EQ(cloud_create_secret(client(), {"K", std::nullopt, "t", "v"}).error().kind,
            Kind::External);
}

TEST_F(CloudClientTest, TheFailureLineIsCutAndNeverHoldsASecretsReply) {
  service_.reply_once(Route::GetApp, FakeReply::with_body(500, std::string(5000, 'b')));
  ASSERT_FALSE(cloud_get_app(client(), "x"));
  auto lines = failure_lines();
  ASSERT_EQ(lines.size(), 1u);
  // Of the 5000 bytes in the body, the log line keeps the first 2048.
  EXPECT_EQ(lines[0], "Vexora Cloud GET /api/app/x failed: 500 Internal Server Error " +
                          std::string(2048, 'b'));

  const std::string echo = R"({"detail":"bad value","value_data":"c2VjcmV0LXZhbHVl"})";
  // The calls below return different result types. Dropping the value while keeping the error lets
  // them share one list and one set of checks.
  auto no_value = [](auto r) -> CloudResult<void> {
    if (!r) return std::unexpected(r.error());
    return {};
  };
  // Wrapped in functions so that nothing is sent until the loop below has queued a failing reply
  // for each of the four routes.
  std::vector<std::function<CloudResult<void>()>> calls = {
      [&] { return no_value(cloud_list_secrets(client())); },
      [&] {
        return no_value(cloud_create_secret(client(), {"K", "d", "t", "v"}));
      },
      [&] {
        return cloud_update_secret(client(), "s1", {"d", "t", "v"});
      },
      [&] { return cloud_assign_secret(client(), "app", "s1"); },
  };
  for (Route route :
       {Route::ListSecrets, Route::CreateSecret, Route::UpdateSecret, Route::AssignSecret}) {
    service_.reply_once(route, FakeReply::with_body(422, echo, "application/json"));
  }
  for (auto& call : calls) {
    logs_.clear();
    auto r = call();
    ASSERT_FALSE(r);
    // Searches for the beginning of the value only, so a shortened copy would be noticed as well.
    EXPECT_EQ(r.error().text.find("c2VjcmV0"), std::string::npos) << r.error().display();
    lines = failure_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].find("c2VjcmV0"), std::string::npos) << lines[0];
    // The status stays readable and only the body is replaced.
    EXPECT_TRUE(lines[0].ends_with("422 Unprocessable Entity [REDACTED]")) << lines[0];
  }
}

TEST_F(CloudClientTest, AnAssignmentAlreadyMadeCountsAsDoneOnlyForClientErrors) {
  struct Case {
    int status;
    std::string body;
    std::optional<CloudClientError> want;  // none: success
  };
  // The phrase is found whatever its case, and it turns both a 400 and a 409 into success. It does
  // not override 401, 403, 404 or 500, which keep their usual errors. Where an error would carry
  // the body, it carries the redaction mark instead.
  const std::vector<Case> cases = {
      {200, "", std::nullopt},
      {409, "Secret ALREADY Assigned to app", std::nullopt},
      {400, "already assigned", std::nullopt},
      {409, "conflict", CloudClientError::client(409, std::string(kRedacted))},
      {404, "already assigned", CloudClientError::not_found("app secret")},
      {401, "already assigned", CloudClientError::unauthorized()},
      {403, "already assigned", CloudClientError::forbidden()},
      {500, "already assigned", CloudClientError::external(std::string(kRedacted))},
  };
  for (const auto& c : cases) {
    service_.reply_once(Route::AssignSecret, FakeReply::with_body(c.status, c.body));
    auto r = cloud_assign_secret(client(), "app 1", "s-1");
    if (c.want) {
      ASSERT_FALSE(r) << c.status << " " << c.body;
      EXPECT_EQ(r.error(), *c.want);
    } else {
      EXPECT_TRUE(r) << c.status << " " << c.body << ": " << r.error().display();
    }
  }
  auto last = service_.requests().back();
  // The app id goes into the path, with its space encoded, and the secret id goes into the JSON
  // body.
  EXPECT_EQ(last.target, "/api/app/app%201/secrets");
  EXPECT_EQ(last.header("Content-Type"), "application/json");
  EXPECT_EQ(last.body, R"({"secret_id":"s-1"})");
}

TEST(CloudAppsDomain, FollowsTheEnvironmentName) {
  // A pull request name needs its number: "PR-7" is lowered to pr-7 under the development domain,
  // while a bare "PR" falls back to production, as the empty name does.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"PRODUCTION", std::string(kProductionAppsDomain)},
      {"pr-123", fmt::format("pr-123.{}", kDevelopmentAppsDomain)},
      {"PR-7", fmt::format("pr-7.{}", kDevelopmentAppsDomain)},
      {"staging", std::string(kStagingAppsDomain)},
      {"PR", std::string(kProductionAppsDomain)},
      {"", std::string(kProductionAppsDomain)},
  };
  for (const auto& [name, domain] : cases) EXPECT_EQ(apps_domain_for(name), domain) << name;
  EXPECT_EQ(cloud_apps_domain(), kProductionAppsDomain);
  EXPECT_EQ(public_app_address("sales-42"),
            fmt::format("https://sales-42.{}", kProductionAppsDomain));
  // An app without a host has no address at all, not one with an empty host part.
  EXPECT_EQ(public_app_address(std::nullopt), std::nullopt);
}

TEST(DeploymentUrlCacheTest, AnEntryIsFreshForLessThanThirtySeconds) {
  DeploymentUrlCache cache;
  // The times are passed in as offsets from one reading, so the test can cross the limit without
  // waiting.
  const auto t0 = DeploymentUrlCache::Clock::now();
  using std::chrono::seconds;
  EXPECT_EQ(cache.lookup("a", t0), std::nullopt);
  cache.remember("a", "https://a.example", true, t0);
  const CachedDeploymentUrl stored{"https://a.example", true};
  EXPECT_EQ(cache.lookup("a", t0 + seconds(29)), stored);
  // The limit itself is already too old: 29 seconds is fresh, 30 is not.
  EXPECT_EQ(cache.lookup("a", t0 + seconds(30)), std::nullopt);
  // A reading before the stamp counts as no time passed.
  EXPECT_EQ(cache.lookup("a", t0 - seconds(5)), stored);
  // A later store replaces the entry, an absent address included.
  cache.remember("a", std::nullopt, std::nullopt, t0 + seconds(40));
  // The entry was stored at 40 seconds and is 5 seconds old here. An entry without an address is
  // still a hit, unlike nullopt, which means that nothing usable is stored.
  EXPECT_EQ(cache.lookup("a", t0 + seconds(45)), CachedDeploymentUrl{});
  EXPECT_EQ(cache.lookup("b", t0 + seconds(45)), std::nullopt);

  // These two take no time argument, so the entry has to be found right after it was stored.
  remember_deployment_url(cache, "c", "https://c.example", false);
  EXPECT_EQ(cached_deployment_url(cache, "c"), (CachedDeploymentUrl{"https://c.example", false}));
}

}  // namespace
}  // namespace kestrin::deploy
