// POST /api/session and the team routes, through the real server against the fake account
// service.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/logging.hpp"
#include "routes_fixture.hpp"

namespace kestrin::account::test {
namespace {

using fakes::FakeAccountService;
using fakes::HostedTeam;

// Adds to the backend fixture what the sync tests share: starting a session, queueing the hosted
// teams for it, and finding the local ids that the backend made for hosted teams and users.
class SessionRoutes : public AccountRoutes {
 protected:
  HttpReply init(const HeaderList& headers) {
    return kestrin::test::request(port(), "POST", "/api/session", headers);
  }
  // A sync of `ext` with these memberships, which must succeed.
  void synced(const std::vector<nlohmann::json>& memberships, std::string ext = "ext-1") {
    // The reply is queued first because the request below makes the backend fetch it. A failed
    // ASSERT in here ends this helper but not the test that called it.
    service_.push(FakeAccountService::teams(memberships));
    HttpReply r = init(hosted(ext));
    ASSERT_EQ(r.status, 200) << r.body;
  }
  std::string local_team(std::string_view hosted_id) {
    Rows r = rows("SELECT id FROM team WHERE external_id = '" + std::string(hosted_id) + "'");
    // Without a row the answer is an empty string, not a failure, so a misspelt hosted id shows up
    // only in a later comparison.
    return r.empty() ? "" : r[0][0];
  }
  std::string local_user(std::string_view ext = "ext-1") {
    Rows r = rows("SELECT id FROM user WHERE external_id = '" + std::string(ext) + "'");
    return r.empty() ? "" : r[0][0];
  }
  Rows selection(std::string_view ext = "ext-1") {
    // A user without a selection gives one row with the text NULL, while an unknown user gives no
    // row at all.
    return rows("SELECT coalesce(selected_team_id, 'NULL') FROM user WHERE external_id = '" +
                std::string(ext) + "'");
  }
};

TEST_F(SessionRoutes, OtherSignInMethodsGetNoContentAndNoCall) {
  // The method must match VEXORA_CLOUD exactly: lower case does not count, nor does the right name
  // with further bytes after it.
  const HeaderList cases[] = {
      {},
      {{"X-User-Id", "ext-1"}},
      {{"X-User-Id", "ext-1"}, {"X-Auth-Method", ""}},
      {{"X-User-Id", "ext-1"}, {"X-Auth-Method", "vexora_cloud"}},
      {{"X-User-Id", "ext-1"}, {"X-Auth-Method", "KEYCLOAK"}},
      {{"X-Auth-Method", "VEXORA_CLOUD\xC3\xA9"}},
  };
  for (const HeaderList& h : cases) {
    HttpReply r = init(h);
    EXPECT_EQ(r.status, 204);
    EXPECT_EQ(r.body, "");
  }
  EXPECT_EQ(service_.request_count(), 0u);
  // Not even the token is read for these callers, so their session never touches the sign-in
  // store.
  EXPECT_EQ(token_reads_, 0);
}

TEST_F(SessionRoutes, AHostedCallerWithoutAUserIdIsRefused) {
  // The sign-in method is accepted here, under either case of its header name, and the missing,
  // empty or non-ASCII user id is what fails.
  for (const HeaderList& h :
       {HeaderList{{"X-Auth-Method", "VEXORA_CLOUD"}},
        HeaderList{{"x-auth-method", "VEXORA_CLOUD"}, {"X-User-Id", ""}},
        HeaderList{{"X-Auth-Method", "VEXORA_CLOUD"}, {"x-user-id", "caf\xC3\xA9"}}}) {
    HttpReply r = init(h);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"error":"X-User-Id header required"})");
  }
  // The id is checked before the fetch, so the hosted service hears nothing.
  EXPECT_EQ(service_.request_count(), 0u);
}

TEST_F(SessionRoutes, ASyncWritesTheRowsAndHonoursTheOrganisation) {
  const std::vector<nlohmann::json> list = {
      FakeAccountService::membership(HostedTeam{"A", "Alpha", std::nullopt, "org_a"}, "member"),
      FakeAccountService::membership(HostedTeam{"B", "Beta", "the b team", "org_b"}, "creator")};
  service_.push(FakeAccountService::teams(list));
  HttpReply r = init(hosted());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"synced_teams":2})");
  auto sent = service_.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].target, "/api/teams");
  EXPECT_EQ(sent[0].header("authorization"), "Bearer s3cr3t-1");
  EXPECT_EQ(sent[0].header("user-agent"), "VexoraStudio");

  EXPECT_EQ(rows("SELECT external_id, auth_method FROM user"), (Rows{{"ext-1", "VEXORA_CLOUD"}}));
  EXPECT_EQ(rows("SELECT external_id, name, coalesce(description, 'NULL') FROM team ORDER BY 1"),
            (Rows{{"A", "Alpha", "NULL"}, {"B", "Beta", "the b team"}}));
  EXPECT_EQ(rows("SELECT t.external_id, ut.role FROM user_team ut JOIN team t ON "
                 "t.id = ut.team_id ORDER BY 1"),
            (Rows{{"A", "member"}, {"B", "creator"}}));
  // With no organisation header and no earlier selection, the sync selects B, the team that the
  // caller created, although A comes first in the list.
  EXPECT_EQ(selection(), (Rows{{local_team("B")}}));

  HeaderList with_org = hosted();
  // The organisation of team A is named, which overrides the selection of B even though B is still
  // valid.
  with_org.emplace_back("X-Workos-Org-Id", "org_a");
  service_.push(FakeAccountService::teams(list));
  ASSERT_EQ(init(with_org).status, 200);
  EXPECT_EQ(selection(), (Rows{{local_team("A")}}));

  // An empty organisation header is no override: the valid selection stays.
  HeaderList empty_org = hosted();
  empty_org.emplace_back("X-Workos-Org-Id", "");
  service_.push(FakeAccountService::teams(list));
  ASSERT_EQ(init(empty_org).status, 200);
  EXPECT_EQ(selection(), (Rows{{local_team("A")}}));

  // An empty list is a successful sync: it removes the memberships and clears the selection, which
  // would otherwise point at a team the caller has left.
  service_.push(FakeAccountService::teams({}));
  r = init(hosted());
  EXPECT_EQ(r.body, R"({"synced_teams":0})");
  EXPECT_EQ(selection(), (Rows{{"NULL"}}));
  EXPECT_EQ(rows("SELECT count(*) FROM user_team"), (Rows{{"0"}}));
}

TEST_F(SessionRoutes, FetchFailuresAnswer502AndWriteNothing) {
  const std::string dash = " \u2013 ";
  struct Case {
    std::string name;
    std::optional<fakes::FakeReply> reply;  // none: the fake is not reached
    std::string error;                      // the start of the error text
    std::function<void()> before = {};
  };
  // A case without a reply has to fail before any request is made, by a token that cannot go into
  // a header or by a source that gives none. The first case also shows the cut of the service's
  // text, from 600 bytes to 500.
  const Case cases[] = {
      {"401 with a long body", FakeAccountService::status(401, std::string(600, 'x')),
       "Cloud API error: Cloud API returned 401 Unauthorized" + dash + std::string(500, 'x')},
      {"500 without a body", FakeAccountService::status(500, ""),
       "Cloud API error: Cloud API returned 500 Internal Server Error" + dash},
      {"not json", FakeAccountService::invalid_json(),
       "Cloud API error: Failed to parse Cloud teams response: "},
      {"a membership without a role",
       fakes::FakeReply::with_body(200, R"({"teams":[{"team":{"id":"t","name":"n"}}]})"),
       "Cloud API error: Failed to parse Cloud teams response: missing field `role`"},
      {"a token that would break the header", std::nullopt,
       "Cloud API error: Request failed: ", [this] { use_token("s3cr3t\r\nX-Evil: 1"); }},
      {"no token", std::nullopt, "Cloud API error: No access token found in keyring",
       [this] {
         backend_->runtime().access_tokens->set_source(
             []() -> std::expected<llm::TokenResponse, llm::AuthError> {
               // The source reports success but carries no token, which is a failure of its own
               // and not an empty bearer header.
               return llm::TokenResponse{"success", std::nullopt, std::nullopt};
             });
       }},
      {"token store failure", std::nullopt, "Cloud API error: Keyring error: Keyring error: locked",
       [this] {
         backend_->runtime().access_tokens->set_source(
             []() -> std::expected<llm::TokenResponse, llm::AuthError> {
               return std::unexpected(llm::AuthError{llm::AuthError::Kind::KeyringError, "locked"});
             });
       }},
  };
  log::CaptureSink logs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The good token is put back for each case, since an earlier `before` may have replaced the
    // source; only then does the case make its own change.
    use_token("s3cr3t-1");
    if (c.before) c.before();
    // Counted before the request, so that the check below sees this case's calls alone: one with a
    // reply, none without.
    size_t calls = service_.request_count();
    if (c.reply) service_.push(*c.reply);
    HttpReply r = init(hosted());
    EXPECT_EQ(r.status, 502);
    auto error = nlohmann::json::parse(r.body)["error"].get<std::string>();
    EXPECT_TRUE(error.starts_with(c.error)) << error;
    EXPECT_EQ(service_.request_count(), calls + (c.reply ? 1 : 0));
    // Both tokens used here begin with this text, so one search covers the good one and the one
    // that would break the header.
    EXPECT_EQ(error.find("s3cr3t"), std::string::npos);
  }
  EXPECT_TRUE(
      logs.contains("Failed to fetch teams from Vexora Cloud: ", "kestrin::handlers::session"));
  // The log is held to the same rule as the reply, over the records of all the cases.
  for (const auto& record : logs.records())
    EXPECT_EQ(record.message.find("s3cr3t"), std::string::npos);
  // Not even the user's row is written: the fetch has to succeed before the sync begins.
  EXPECT_EQ(rows("SELECT count(*) FROM user"), (Rows{{"0"}}));
}

class SlowAccountService : public SessionRoutes {
 protected:
  // SetUp calls this after setting its own ten seconds, so the 300 ms are what the backend starts
  // with.
  void configure() override { config_.cloud_teams.timeout = std::chrono::milliseconds(300); }
};

TEST_F(SlowAccountService, AReplySlowerThanTheLimitIs502) {
  service_.push(FakeAccountService::stalled());
  HttpReply r = init(hosted());
  // Released before the checks, so that the stalled reply is let go whatever they find.
  service_.release_stalls();
  EXPECT_EQ(r.status, 502);
  EXPECT_TRUE(r.body.starts_with(R"({"error":"Cloud API error: Request failed: )")) << r.body;
  EXPECT_EQ(rows("SELECT count(*) FROM user"), (Rows{{"0"}}));
}

TEST_F(SessionRoutes, ASyncFailureIs500AndKeepsTheOldMemberships) {
  synced({FakeAccountService::membership(HostedTeam{"A", "Alpha", {}, {}}, "member")});
  // The same team appears twice with different roles. The reader lets that through, and it is the
  // replacement of the memberships that fails.
  service_.push(FakeAccountService::teams(
      {FakeAccountService::membership(HostedTeam{"B", "Beta", {}, {}}, "member"),
       FakeAccountService::membership(HostedTeam{"B", "Beta", {}, {}}, "creator")}));
  HttpReply r = init(hosted());
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(r.body.starts_with(R"({"error":"Sync error: user_team replacement failed: )"))
      << r.body;
  // Only A is left: the failed replacement neither removed the old membership nor kept a part of
  // the new ones.
  EXPECT_EQ(rows("SELECT t.external_id FROM user_team ut JOIN team t ON t.id = ut.team_id"),
            (Rows{{"A"}}));
}

constexpr std::string_view kEmptyList = R"({"teams":[],"selected_team_id":null,"user_id":null})";

TEST_F(SessionRoutes, TheListIsEmptyForOtherCallersAndUnknownUsers) {
  // The user ext-1 has a team, so the empty answers to requests that name this id without the
  // right method come from the method, not from missing data.
  synced({FakeAccountService::membership(HostedTeam{"A", "Alpha", {}, {}}, "member")});
  for (const HeaderList& h :
       {HeaderList{}, HeaderList{{"X-User-Id", "ext-1"}},
        HeaderList{{"X-User-Id", "ext-1"}, {"X-Auth-Method", "vexora_cloud"}},
        HeaderList{{"X-User-Id", ""}, {"X-Auth-Method", "VEXORA_CLOUD"}}, hosted("ext-unknown")}) {
    HttpReply r = get("/api/teams", h);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, kEmptyList);
  }
}

TEST_F(SessionRoutes, TheListShowsTheTeamsOldestFirstAndTheSelection) {
  // B is synced alone first and so is the older team. The second list names A first, yet the reply
  // must still begin with B.
  synced({FakeAccountService::membership(HostedTeam{"B", "Beta", {}, {}}, "creator")});
  synced({FakeAccountService::membership(HostedTeam{"A", "Alpha", "about", {}}, "member"),
          FakeAccountService::membership(HostedTeam{"B", "Beta", {}, {}}, "creator")});
  HttpReply r = get("/api/teams", hosted());
  ASSERT_EQ(r.status, 200);
  // The ordered JSON type keeps the keys as written here, which matters because the reply is
  // compared as text. A team without a description shows it as null instead of leaving it out.
  nlohmann::ordered_json want = {
      {"teams",
       {{{"id", local_team("B")},
         {"external_id", "B"},
         {"name", "Beta"},
         {"description", nullptr},
         {"role", "creator"}},
        {{"id", local_team("A")},
         {"external_id", "A"},
         {"name", "Alpha"},
         {"description", "about"},
         {"role", "member"}}}},
      {"selected_team_id", local_team("B")},
      {"user_id", local_user()},
  };
  EXPECT_EQ(r.body, want.dump());

  // The stored selection is shown even when it names no listed team; all teams gone: empty.
  synced({});
  // The user stays known after losing every team, so its id is still given, unlike in the empty
  // list for unknown callers.
  r = get("/api/teams", hosted());
  EXPECT_EQ(r.body, nlohmann::ordered_json({{"teams", nlohmann::ordered_json::array()},
                                            {"selected_team_id", nullptr},
                                            {"user_id", local_user()}})
                        .dump());
  // Set directly, because the select route refuses a team that the caller does not belong to.
  exec("UPDATE user SET selected_team_id = '" + local_team("A") + "'");
  EXPECT_EQ(nlohmann::json::parse(get("/api/teams", hosted()).body)["selected_team_id"],
            local_team("A"));
}

TEST_F(SessionRoutes, SelectingSetsOrClearsAndRefusesTeamsOfOthers) {
  synced({FakeAccountService::membership(HostedTeam{"A", "Alpha", {}, {}}, "member"),
          FakeAccountService::membership(HostedTeam{"B", "Beta", {}, {}}, "creator")});
  // Team C belongs to another user, which makes its local id a real one that the first caller
  // still may not select.
  synced({FakeAccountService::membership(HostedTeam{"C", "Gamma", {}, {}}, "creator")}, "ext-2");
  const std::string a = local_team("A"), b = local_team("B"), c = local_team("C");
  log::CaptureSink logs;
  struct Step {
    std::string body;
    int status;
    std::string reply;
    std::string selected;  // local id after the step, or "NULL"
  };
  // The body may be an object or a one-element array, and null or a missing field clears the
  // selection. Each refusal follows a step that cleared it, so NULL afterwards means nothing was
  // written. "A" is refused because it is the hosted id where the local one is expected, and an
  // empty string counts as a team id, not as a request to clear.
  const Step steps[] = {
      {nlohmann::json{{"team_id", a}}.dump(), 204, "", a},
      {R"({"team_id":null})", 204, "", "NULL"},
      {nlohmann::json::array({b}).dump(), 204, "", b},
      {"{}", 204, "", "NULL"},
      {nlohmann::json{{"team_id", a}}.dump(), 204, "", a},
      {"[null]", 204, "", "NULL"},
      {R"({"team_id":"A"})", 403, R"({"error":"User does not belong to team: A"})", "NULL"},
      {nlohmann::json{{"team_id", c}}.dump(), 403,
       nlohmann::json{{"error", "User does not belong to team: " + c}}.dump(), "NULL"},
      {R"({"team_id":"","other":{"x":1}})", 403, R"({"error":"User does not belong to team: "})",
       "NULL"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.body);
    HttpReply r = send("POST", "/api/teams/select", s.body, hosted());
    EXPECT_EQ(r.status, s.status);
    EXPECT_EQ(r.body, s.reply);
    // The stored value is read from the database after every step, as the reply to a successful
    // selection has no body to check.
    EXPECT_EQ(selection(), (Rows{{s.selected}}));
  }
  EXPECT_TRUE(logs.contains("User " + local_user() + " selected team Some(\"" + a + "\")",
                            "kestrin::handlers::teams"));
  EXPECT_TRUE(logs.contains("User " + local_user() + " selected team None"));
  // The steps end with nothing selected, so the id in the list must come from this selection.
  send("POST", "/api/teams/select", nlohmann::json{{"team_id", b}}.dump(), hosted());
  EXPECT_EQ(nlohmann::json::parse(get("/api/teams", hosted()).body)["selected_team_id"], b);
}

TEST_F(SessionRoutes, SelectionRefusalsComeBeforeAndAfterTheIdentity) {
  synced({FakeAccountService::membership(HostedTeam{"A", "Alpha", {}, {}}, "member")});
  const std::string k422 = "Failed to deserialize the JSON body into the target type: ";
  struct Bad {
    std::string body;
    int status;
    std::string text;
    std::string content_type = "application/json";
  };
  // Three kinds of refusal: 422 for valid JSON of the wrong shape, such as an array with no
  // element or with two, 400 for text that is not JSON, and 415 for a proper body under another
  // content type. Where only the fixed prefix is given, the rest of the text is left open.
  const Bad bad[] = {
      {R"({"team_id":7})", 422, k422 + "field `team_id`"},
      {"[]", 422, k422},
      {R"(["a","b"])", 422, k422},
      {"[5]", 422, k422 + "field `team_id`"},
      {R"("a")", 422, k422},
      {R"({"team_id":"a","team_id":"b"})", 422, k422 + "duplicate field `team_id`"},
      {"team", 400, "Failed to parse the request body as JSON: "},
      {"", 400, "Failed to parse the request body as JSON: "},
      {R"({"team_id":null})", 415, "Expected request with `Content-Type: application/json`",
       "text/plain"},
  };
  // A caller without any identity gets the same refusals as a hosted one, which shows that the
  // body is checked before the caller.
  for (const HeaderList& caller : {hosted(), HeaderList{}}) {
    for (const Bad& b : bad) {
      SCOPED_TRACE(b.body);
      HeaderList h = caller;
      // Named here, so send() does not add its default JSON type.
      h.emplace_back("Content-Type", b.content_type);
      HttpReply r = send("POST", "/api/teams/select", b.body, h);
      EXPECT_EQ(r.status, b.status);
      EXPECT_TRUE(r.body.starts_with(b.text)) << r.body;
    }
  }
  const std::string only_hosted = R"({"error":"Teams are only available for Vexora Cloud users"})";
  for (const HeaderList& h :
       {HeaderList{}, HeaderList{{"X-User-Id", "ext-1"}, {"X-Auth-Method", "KEYCLOAK"}}}) {
    // The body is now acceptable, so the identity is what decides: first the sign-in method with
    // 403, then the unknown user below with 404.
    HttpReply r = send("POST", "/api/teams/select", "{}", h);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, only_hosted);
  }
  HttpReply r = send("POST", "/api/teams/select", "{}", hosted("ext-none"));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"error":"User not found: ext-none"})");
  // The sync selected A, and none of the refused requests changed that, although an accepted "{}"
  // would have cleared it.
  EXPECT_EQ(selection(), (Rows{{local_team("A")}}));
}

}  // namespace
}  // namespace kestrin::account::test
