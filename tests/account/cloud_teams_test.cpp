// Reading the hosted teams reply, and the teams client against the fake account service.
#include "account/cloud_teams.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "fakes/fake_account_service.hpp"
#include "fakes/fake_proxy.hpp"
#include "support/assert_ok.hpp"
#include "support/proxy_environment.hpp"

namespace kestrin::account {
namespace {

using fakes::FakeAccountService;
using fakes::HostedTeam;

// Unknown keys are skipped at the top level and inside a team, and the value of `next` even holds
// the key x twice, so a duplicate counts only for a field that the records name. The order of
// `role` and `team` within a membership does not matter either.
TEST(CloudTeamsReply, ReadsTheRecordsAndIgnoresWhatTheyDoNotName) {
  auto r = parse_cloud_teams_response(R"( {"next": {"a": [1, {"x": 1, "x": 2}]},
      "teams": [
        {"role": "member", "team": {"name": "Plain", "id": "t1", "extra": [null, {}]}},
        {"team": {"id": "t2", "name": "Full", "description": "d", "created_at": "yesterday",
                  "updated_at": null, "organization_id": "org_1"}, "role": "creator"},
        {"team": {"id": "t1", "name": "Plain", "description": null}, "role": "viewer"}
      ]} )");
  ASSERT_OK(r);
  ASSERT_EQ(r->teams.size(), 3u);
  // An absent description, as in the first membership, and an explicit null, as in the third, both
  // read as no value, so this one record serves for both comparisons.
  const CloudTeamResponse plain{"t1",         "Plain",      std::nullopt,
                                std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(r->teams[0], (CloudMembershipResponse{plain, "member"}));
  // The text "yesterday" is no date, yet it comes back unchanged: created_at is carried as text
  // and not parsed as a time.
  EXPECT_EQ(r->teams[1], (CloudMembershipResponse{
                             {"t2", "Full", "d", "yesterday", std::nullopt, "org_1"}, "creator"}));
  // The same team twice reads fine; the sync decides what that means.
  EXPECT_EQ(r->teams[2], (CloudMembershipResponse{plain, "viewer"}));
}

// Every refused body must give an error that names the place (" at line ") as well as the reason,
// which is what lets a maintainer of the reader change its wording without losing the position.
TEST(CloudTeamsReply, RefusesWhatDoesNotFitTheRecords) {
  // A complete team, so that the cases built around it can fail for their role alone.
  const std::string team_ok = R"("team": {"id": "t", "name": "n"})";
  struct Case {
    std::string name, body, reason;  // `reason`: a part of the reader's text
  };
  // The three integer ids differ in size: 7 fits any integer, 4294967296 is 2^32, and
  // 18446744073709551616 is 2^64, one past the largest unsigned 64-bit value. A JSON reader may
  // hand over each as a different kind of number, and all must be refused as the field `id`. The
  // empty team lacks both its fields, and the id is the one reported.
  const Case cases[] = {
      {"empty body", "", ""},
      {"not json", "<html>", ""},
      {"trailing text", R"({"teams": []} x)", ""},
      {"not an object", R"([])", "as an object, found an array"},
      {"missing teams", R"({})", "missing field `teams`"},
      {"teams not a list", R"({"teams": {}})", "expected an array"},
      {"teams twice", R"({"teams": [], "teams": []})", "teams"},
      {"missing role", "{\"teams\": [{" + team_ok + "}]}", "missing field `role`"},
      {"missing team", R"({"teams": [{"role": "r"}]})", "missing field `team`"},
      {"role twice", "{\"teams\": [{" + team_ok + R"(, "role": "a", "role": "b"}]})", "role"},
      {"role a number", "{\"teams\": [{" + team_ok + R"(, "role": 1}]})", "field `role`"},
      {"missing id before name", R"({"teams": [{"team": {}, "role": "r"}]})", "missing field `id`"},
      {"missing name", R"({"teams": [{"team": {"id": "t"}, "role": "r"}]})",
       "missing field `name`"},
      {"id twice", R"({"teams": [{"team": {"id": "a", "id": "b", "name": "n"}, "role": "r"}]})",
       "id"},
      {"id null", R"({"teams": [{"team": {"id": null, "name": "n"}, "role": "r"}]})", "field `id`"},
      {"id a small integer", R"({"teams": [{"team": {"id": 7, "name": "n"}, "role": "r"}]})",
       "field `id`"},
      {"id past 32 bits", R"({"teams": [{"team": {"id": 4294967296, "name": "n"}, "role": "r"}]})",
       "field `id`"},
      {"id past 64 bits",
       R"({"teams": [{"team": {"id": 18446744073709551616, "name": "n"}, "role": "r"}]})",
       "field `id`"},
      {"name a number", R"({"teams": [{"team": {"id": "t", "name": -1}, "role": "r"}]})",
       "field `name`"},
      {"description a number",
       R"({"teams": [{"team": {"id": "t", "name": "n", "description": 2}, "role": "r"}]})",
       "field `description`"},
      {"organization a boolean",
       R"({"teams": [{"team": {"id": "t", "name": "n", "organization_id": true}, "role": "r"}]})",
       "field `organization_id`"},
      {"created_at an object",
       R"({"teams": [{"team": {"id": "t", "name": "n", "created_at": {}}, "role": "r"}]})",
       "field `created_at`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_cloud_teams_response(c.body);
    ASSERT_FALSE(r);
    // An empty `reason` is found at position 0 of any text, so for the first three cases this
    // check passes by itself and only the refusal and the position below are tested.
    EXPECT_NE(r.error().find(c.reason), std::string::npos) << r.error();
    EXPECT_NE(r.error().find(" at line "), std::string::npos) << r.error();
  }
}

// GoogleTest builds a fresh fixture for each test, so replies queued and requests counted on the
// fake service never carry over from one test to the next.
class CloudTeamsFetch : public ::testing::Test {
 protected:
  CloudTeamsClient client(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    // The slash added here must not double in the request: the first test below expects the target
    // to be exactly /api/teams. The cap test passes the address without it.
    return CloudTeamsClient(service_.base_url() + "/", CloudTeamsClientSettings{timeout});
  }
  FakeAccountService service_;
};

TEST_F(CloudTeamsFetch, SendsOneGetWithTheBearerTokenAndReadsTheTeams) {
  // Replies are queued before the call that consumes them, as the fetch blocks until it has its
  // answer.
  service_.push(FakeAccountService::teams(
      {FakeAccountService::membership(HostedTeam{"t1", "One", "d", "org"}, "creator")}));
  // The token holds a two-byte UTF-8 character, which must reach the header byte for byte.
  auto r = client().fetch(Secret("tok-\xC3\xA9.1"));
  ASSERT_OK(r);
  ASSERT_EQ(r->teams.size(), 1u);
  EXPECT_EQ(r->teams[0].team.organization_id, "org");

  auto sent = service_.requests();
  // Exactly one request: a successful fetch neither retries nor asks anything first.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].target, "/api/teams");
  EXPECT_EQ(sent[0].header("authorization"), "Bearer tok-\xC3\xA9.1");
  EXPECT_EQ(sent[0].header("user-agent"), "VexoraStudio");
  EXPECT_EQ(sent[0].body, "");
}

// Behind a proxy that cannot reach the service, its error page is told by its status and title
// with the proxy named, never by its markup.
TEST(CloudTeamsFetchBehindAProxy, AnErrorPageOfTheProxyIsToldByItsTitle) {
  fakes::FakeProxy proxy(fakes::FakeProxy::Refusal::BadGatewayPage);
  // The variable is set before the client is built and used, and stays set until `env` leaves the
  // scope. The host below lies under the reserved test domain, so no real service can answer in
  // the proxy's place.
  test::ProxyEnvironment env({{"http_proxy", proxy.url()}});
  auto r = CloudTeamsClient("http://teams.example.test").fetch(Secret("tok"));
  ASSERT_FALSE(r);
  // The status stands twice: once in the fixed prefix that every refused status gets, and again at
  // the head of the description that takes the place of the page's markup.
  EXPECT_EQ(r.error(), fmt::format("Cloud API returned 502 Bad Gateway \u2013 502 Bad Gateway, an "
                                   "HTML page titled \"{}\" (through the proxy {} (http_proxy))",
                                   fakes::FakeProxy::kBadGatewayTitle, proxy.url()));
}

TEST_F(CloudTeamsFetch, FailuresHaveTheirFixedForms) {
  const std::string dash = " \u2013 ";
  const std::string long_body(600, 'x');
  // 498 ASCII bytes, then a 3-byte character over the 500-byte limit.
  const std::string spanning = std::string(498, 'a') + "\u20AC" + std::string(50, 'b');
  struct Case {
    std::string name;
    fakes::FakeReply reply;
    std::string message;  // exact, or the start when `prefix`
    bool prefix = false;
  };
  // The error text keeps at most 500 bytes of the body. In the second case the 3-byte character
  // would fill bytes 499 to 501, so the text stops at 498 rather than split it. Status 599 has no
  // standard phrase, an empty body leaves the dash with nothing after it, and the byte FF, which
  // is never valid UTF-8, becomes the replacement character.
  const Case cases[] = {
      {"401 long body", FakeAccountService::status(401, long_body),
       "Cloud API returned 401 Unauthorized" + dash + std::string(500, 'x')},
      {"cut before a character", FakeAccountService::status(403, spanning),
       "Cloud API returned 403 Forbidden" + dash + std::string(498, 'a')},
      {"500 empty body", FakeAccountService::status(500, ""),
       "Cloud API returned 500 Internal Server Error" + dash},
      {"status without a phrase", FakeAccountService::status(599, "odd"),
       "Cloud API returned 599 <unknown status code>" + dash + "odd"},
      {"invalid utf-8 in the error", FakeAccountService::status(404, "a\xFF"),
       "Cloud API returned 404 Not Found" + dash + "a\uFFFD"},
      {"invalid json", FakeAccountService::invalid_json(),
       "Failed to parse Cloud teams response: ", true},
      {"empty 200", fakes::FakeReply::with_body(200, ""),
       "Failed to parse Cloud teams response: ", true},
      {"missing role",
       fakes::FakeReply::with_body(200, R"({"teams":[{"team":{"id":"t","name":"n"}}]})"),
       "Failed to parse Cloud teams response: missing field `role`", true},
      {"dropped", fakes::FakeReply::dropped(), "Request failed: ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_.push(c.reply);
    auto r = client().fetch(Secret("tok"));
    ASSERT_FALSE(r);
    // Where the text goes on with the parser's or the transport's own words, only the fixed start
    // is compared.
    if (c.prefix) {
      EXPECT_TRUE(r.error().starts_with(c.message)) << r.error();
    } else {
      EXPECT_EQ(r.error(), c.message);
    }
  }
}

TEST_F(CloudTeamsFetch, AReplySlowerThanTheLimitIsARequestFailure) {
  service_.push(FakeAccountService::stalled());
  // 300 ms instead of the fixture's ten seconds keeps the test short while the service holds its
  // reply back.
  auto r = client(std::chrono::milliseconds(300)).fetch(Secret("tok"));
  // The stall is released before the assertions, because a failed ASSERT leaves the test at once
  // and would skip it.
  service_.release_stalls();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Request failed: ")) << r.error();
}

// The reply body is read up to the cap and no further, whatever the service sends.
TEST_F(CloudTeamsFetch, AReplyLongerThanTheCapIsNotRead) {
  const std::string list = R"({"teams":[{"team":{"id":"t","name":"n"},"role":"r"}]})";
  // Valid JSON however long: only the cap refuses it.
  service_.push(fakes::FakeReply::with_body(200, list + std::string(5u << 20, ' ')));
  // The padding alone is 5 × 1048576 = 5242880 bytes, more than the default cap of 4194304, which
  // applies because client() sets nothing but the timeout.
  auto r = client().fetch(Secret("tok"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "Failed to parse Cloud teams response: the reply is longer than 4194304 bytes");

  CloudTeamsClientSettings small{std::chrono::seconds(10), 1024};
  CloudTeamsClient capped(service_.base_url(), small);
  // The padding brings the body to exactly 1024 bytes, which is still read: the cap is inclusive.
  // The next body is one byte longer and is refused.
  service_.push(fakes::FakeReply::with_body(200, list + std::string(1024 - list.size(), ' ')));
  auto at_cap = capped.fetch(Secret("tok"));
  ASSERT_OK(at_cap);
  EXPECT_EQ(at_cap->teams.size(), 1u);
  service_.push(fakes::FakeReply::with_body(200, list + std::string(1025 - list.size(), ' ')));
  auto over = capped.fetch(Secret("tok"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(),
            "Failed to parse Cloud teams response: the reply is longer than 1024 bytes");
  // An error status keeps the start of its text.
  service_.push(FakeAccountService::status(502, std::string(3000, 'e')));
  // These 3000 bytes also pass the cap of 1024, but the status decides the form of the error: its
  // first 500 bytes are shown, not the complaint about the length.
  auto failed = capped.fetch(Secret("tok"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Cloud API returned 502 Bad Gateway \u2013 " + std::string(500, 'e'));
}

TEST_F(CloudTeamsFetch, ATokenThatWouldBreakTheHeaderIsNeverSent) {
  // The explicit length 3 keeps the NUL inside the token; built from the literal alone, the string
  // would end after its first letter.
  for (const std::string& token : std::vector<std::string>{"tok\r\nX-Injected: 1", "tok\n",
                                                           std::string("t\0k", 3), "tok\x7F"}) {
    auto r = client().fetch(Secret(token));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("Request failed: ")) << r.error();
    // The refusal must not repeat the token, since error texts can end up in logs and replies.
    EXPECT_EQ(r.error().find(token), std::string::npos);
  }
  // No reply was queued and no request arrived, so each token was refused before anything was
  // sent.
  EXPECT_EQ(service_.request_count(), 0u);
}

TEST(CloudTeamsClientAddress, AnUnreachableServiceIsARequestFailure) {
  // Port 1 of the loopback address normally has no listener, so the connection is refused quickly;
  // the five seconds only bound the wait otherwise.
  CloudTeamsClient client("http://127.0.0.1:1", CloudTeamsClientSettings{std::chrono::seconds(5)});
  auto r = client.fetch(Secret("tok"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Request failed: ")) << r.error();
}

}  // namespace
}  // namespace kestrin::account
